// Message encryption, token signing and the key file.

#include <filesystem>
#include <fstream>

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "PushTestSupport.h"
#include "helper/phone/push/Base64Url.h"
#include "helper/phone/push/Ece.h"
#include "helper/phone/push/Vapid.h"

using namespace ringlark::helper::push;
using namespace pushtest;
using nlohmann::json;

namespace {

// The worked example of Web Push message encryption (RFC 8291, section 5 and
// Appendix A), line breaks removed.
const std::string kUaPublic = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
const std::string kAuthSecret = "BTBZMqHH6r4Tts7J_aSIgg";
const std::string kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
const std::string kHeader = "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
const std::string kCiphertext = "8pfeW0KbunFT06SuDKoJH9Ql87S1QUrdirN6GcG7sFz1y1sqLgVi1VhjVkHsUoEsbI_0LpXMuGvnzQ";
const std::string kBody = "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27ml"
                          "mlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPT"
                          "pK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

} // namespace

TEST(Ece, ReproducesThePublishedExampleByteForByte)
{
    const Expected<std::string> body = encrypt("When I grow up, I want to be a watermelon", unb64(kUaPublic),
                                               unb64(kAuthSecret), EceFixed{unb64(kAsPrivate), unb64(kSalt)});
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(base64UrlEncode(*body), kBody);
    EXPECT_EQ(body->substr(0, 86), unb64(kHeader));
    EXPECT_EQ(body->substr(86), unb64(kCiphertext));
}

TEST(Ece, ABrowserDecryptsWhatWeEncrypt)
{
    const Subscriber subscriber = makeSubscriber();
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200}, kMaxPlaintext}) {
        const std::string plaintext(size, 'p');
        const Expected<std::string> body = encrypt(plaintext, subscriber.publicPoint, subscriber.auth);
        ASSERT_TRUE(body) << body.error();
        EXPECT_LE(body->size(), kRecordSize);
        EXPECT_EQ(decryptBody(*body, subscriber), plaintext) << size;
    }
    // A fresh key and salt every time: the same key and nonce twice would break AES-GCM.
    const Expected<std::string> a = encrypt("same", subscriber.publicPoint, subscriber.auth);
    const Expected<std::string> b = encrypt("same", subscriber.publicPoint, subscriber.auth);
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
    EXPECT_NE(a->substr(21, 65), b->substr(21, 65));

    // Someone else's auth secret must not open it.
    Subscriber other = subscriber;
    other.auth = std::string(16, 'x');
    EXPECT_EQ(decryptBody(*a, other), std::nullopt);
}

TEST(Ece, RefusesWhatCannotBeEncryptedSafely)
{
    const Subscriber s = makeSubscriber();
    std::string offCurve = s.publicPoint;
    offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
    std::string compressed = s.publicPoint.substr(0, 33);
    compressed[0] = 0x02;
    const std::tuple<const char*, std::string, std::string, std::string> cases[] = {
        {"too long", std::string(kMaxPlaintext + 1, 'p'), s.publicPoint, s.auth},
        {"point off the curve", "x", offCurve, s.auth},
        {"compressed point", "x", compressed, s.auth},
        {"short point", "x", s.publicPoint.substr(0, 64), s.auth},
        {"no point", "x", "", s.auth},
        {"short auth", "x", s.publicPoint, s.auth.substr(0, 15)},
    };
    for (const auto& [name, plaintext, point, auth] : cases) {
        const Expected<std::string> body = encrypt(plaintext, point, auth);
        EXPECT_FALSE(body) << name;
        EXPECT_FALSE(body.error().empty()) << name;
    }
}

TEST(Vapid, TokenVerifiesWithTheKeyAndCarriesBoundedClaims)
{
    const Expected<VapidKey> key = VapidKey::generate();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->publicKey().size(), 65u);
    EXPECT_EQ(unb64(key->publicKeyBase64Url()), key->publicKey());

    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    // Many tokens: about one signature in 128 has an r or s with a leading zero byte.
    for (int i = 0; i < 300; ++i) {
        const Expected<std::string> jwt = vapidJwt(*key, "https://web.push.apple.com", "https://box.tail.ts.net", now);
        ASSERT_TRUE(jwt) << jwt.error();
        const std::optional<VapidHeader> header = parseVapid(vapidAuthorization(*jwt, *key));
        ASSERT_TRUE(header);
        ASSERT_EQ(header->signature.size(), 64u);
        ASSERT_TRUE(verifyEs256(header->key, header->signingInput, header->signature)) << *jwt;
        if (i > 0)
            continue;
        EXPECT_EQ(header->key, key->publicKey());
        EXPECT_EQ(json::parse(header->headerJson), json({{"typ", "JWT"}, {"alg", "ES256"}}));
        const json claims = json::parse(header->claimsJson);
        EXPECT_EQ(claims["aud"], "https://web.push.apple.com");
        EXPECT_EQ(claims["sub"], "https://box.tail.ts.net");
        const std::int64_t exp = claims["exp"].get<std::int64_t>();
        EXPECT_GT(exp, 1'800'000'000 + 3600);
        EXPECT_LE(exp, 1'800'000'000 + 24 * 3600);

        std::string forged = header->signingInput;
        forged[forged.size() - 2] ^= 1;
        EXPECT_FALSE(verifyEs256(header->key, forged, header->signature));
    }
}

TEST(Vapid, SubjectsPushServicesRefuse)
{
    for (const char* good : {"https://box.tail1234.ts.net", "mailto:me@example.org", "HTTPS://Box.ts.net/x"})
        EXPECT_EQ(subjectProblem(good), std::nullopt) << good;
    for (const char* bad : {"", "box.ts.net", "mailto:me@localhost", "mailto:me", "https://box.local",
                            "https://box.invalid/", "https://localhost:8643", "https://"})
        EXPECT_NE(subjectProblem(bad), std::nullopt) << bad;
    const Expected<VapidKey> key = VapidKey::generate();
    EXPECT_FALSE(vapidJwt(*key, "https://web.push.apple.com", "mailto:me@localhost", {}));
}

TEST(VapidKeyFile, CreatedPrivateReloadedAndNeverSilentlyReplaced)
{
    QTemporaryDir dir;
    const std::filesystem::path path = dir.path().toStdString() + "/vapid.pem";
    const Expected<VapidKey> made = VapidKey::loadOrCreate(path);
    ASSERT_TRUE(made) << made.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path().toStdString())->path(), path) << "temporary file left";

    const Expected<VapidKey> again = VapidKey::loadOrCreate(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->publicKey(), made->publicKey());

    const auto write = [](const std::filesystem::path& p, const std::string& text, mode_t mode) {
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
    };
    const std::filesystem::path corrupt = dir.path().toStdString() + "/corrupt.pem";
    const std::string garbage = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    write(corrupt, garbage, 0600);
    const std::filesystem::path open = dir.path().toStdString() + "/open.pem";
    write(open, *made->toPem(), 0644);
    const std::filesystem::path link = dir.path().toStdString() + "/link.pem";
    std::filesystem::create_symlink(path, link);
    const std::filesystem::path dangling = dir.path().toStdString() + "/dangling.pem";
    std::filesystem::create_symlink(dir.path().toStdString() + "/nowhere.pem", dangling);
    const std::filesystem::path rsa = dir.path().toStdString() + "/rsa.pem";
    EVP_PKEY* rsaKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, rsaKey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    write(rsa, std::string(data, static_cast<std::size_t>(length)), 0600);
    BIO_free(bio);
    EVP_PKEY_free(rsaKey);

    for (const auto& [file, words] : {std::pair{corrupt, "not replaced"}, std::pair{open, "other users"},
                                      std::pair{link, "symbolic link"}, std::pair{dangling, "symbolic link"},
                                      std::pair{rsa, "not a P-256 key"}}) {
        const Expected<VapidKey> key = VapidKey::loadOrCreate(file);
        EXPECT_FALSE(key) << file;
        EXPECT_NE(key.error().find(words), std::string::npos) << key.error();
    }
    std::ifstream in(corrupt);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    EXPECT_FALSE(std::filesystem::exists(dir.path().toStdString() + "/nowhere.pem"));
}
