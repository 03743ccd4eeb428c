// Message encryption, token signing and the key file.

#include <filesystem>
#include <fstream>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "PushTestSupport.h"
#include "helper/phone/push/Ece.h"
#include "helper/phone/push/Vapid.h"

using namespace ringlark::helper::push;
using namespace pushtest;
using nlohmann::json;

TEST(Ece, ReproducesThePublishedExampleByteForByte)
{
    // RFC 8291's worked example (section 5 and Appendix A), line breaks removed.
    const Expected<std::string> body = encrypt(
        "When I grow up, I want to be a watermelon",
        unb64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
        unb64("BTBZMqHH6r4Tts7J_aSIgg"),
        EceFixed{unb64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"), unb64("DGv6ra1nlYgDCS1FRnbzlw")});
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(base64UrlEncode(*body), "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27ml"
                                      "mlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPT"
                                      "pK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
    EXPECT_EQ(body->substr(86), unb64("8pfeW0KbunFT06SuDKoJH9Ql87S1QUrdirN6GcG7sFz1y1sqLgVi1VhjVkHsUoEsbI_0LpXMuGvnzQ"));
}

TEST(Ece, ABrowserDecryptsWhatWeEncryptAndBadKeysAreRefused)
{
    const Subscriber s;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200}, kMaxPlaintext}) {
        const Expected<std::string> body = encrypt(std::string(size, 'p'), s.point, s.auth);
        ASSERT_TRUE(body) << body.error();
        EXPECT_LE(body->size(), kRecordSize);
        EXPECT_EQ(decryptBody(*body, s), std::string(size, 'p')) << size;
    }
    // A fresh key and salt every time: the same key and nonce twice would break AES-GCM.
    const Expected<std::string> a = encrypt("same", s.point, s.auth), b = encrypt("same", s.point, s.auth);
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
    EXPECT_NE(a->substr(21, 65), b->substr(21, 65));
    Subscriber other = s;
    other.auth = std::string(16, 'x');
    EXPECT_EQ(decryptBody(*a, other), std::nullopt);

    std::string offCurve = s.point, compressed = s.point.substr(0, 33);
    offCurve[64] ^= 1;
    compressed[0] = 0x02;
    for (const auto& [plaintext, point, auth] : {std::tuple{std::string(kMaxPlaintext + 1, 'p'), s.point, s.auth},
                                                 {"x", offCurve, s.auth}, {"x", compressed, s.auth},
                                                 {"x", s.point.substr(0, 64), s.auth}, {"x", s.point, s.auth.substr(1)}})
        EXPECT_FALSE(encrypt(plaintext, point, auth).error().empty()) << plaintext.size() << " " << point.size();
}

TEST(Vapid, TokenVerifiesWithTheKeyAndCarriesBoundedClaims)
{
    const Expected<VapidKey> key = VapidKey::generate();
    ASSERT_TRUE(key);
    EXPECT_EQ(unb64(key->publicKeyBase64Url()), key->publicKey());
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    // About one signature in 128 has an r or s with a leading zero byte.
    for (int i = 0; i < 300; ++i) {
        const Expected<std::string> jwt = vapidJwt(*key, "https://web.push.apple.com", "https://box.ts.net", now);
        const std::optional<Vapid> vapid = parseVapid(vapidAuthorization(*jwt, *key));
        ASSERT_TRUE(vapid);
        ASSERT_TRUE(verifyEs256(vapid->key, vapid->signedPart, vapid->signature)) << *jwt;
        if (i == 0) {
            EXPECT_EQ(vapid->key, key->publicKey());
            EXPECT_EQ(json::parse(vapid->header), json({{"typ", "JWT"}, {"alg", "ES256"}}));
            const json claims = json::parse(vapid->claims);
            EXPECT_EQ(claims["aud"], "https://web.push.apple.com");
            EXPECT_EQ(claims["sub"], "https://box.ts.net");
            EXPECT_GT(claims["exp"], 1'800'000'000 + 3600);
            EXPECT_LE(claims["exp"], 1'800'000'000 + 24 * 3600);
            EXPECT_FALSE(verifyEs256(vapid->key, vapid->signedPart + "x", vapid->signature));
        }
    }
    for (const char* good : {"https://box.tail1234.ts.net", "mailto:me@example.org", "HTTPS://Box.ts.net/x"})
        EXPECT_EQ(subjectProblem(good), std::nullopt) << good;
    for (const char* bad : {"", "box.ts.net", "mailto:me@localhost", "mailto:me", "https://box.local",
                            "https://box.invalid/", "https://localhost:8643"})
        EXPECT_FALSE(vapidJwt(*key, "https://web.push.apple.com", bad, now)) << bad;
}

TEST(VapidKeyFile, CreatedPrivateReloadedAndNeverSilentlyReplaced)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString(), path = folder / "vapid.pem";
    const Expected<VapidKey> made = VapidKey::loadOrCreate(path);
    ASSERT_TRUE(made) << made.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::directory_iterator(folder)->path(), path) << "temporary file left behind";
    const Expected<VapidKey> again = VapidKey::loadOrCreate(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->publicKey(), made->publicKey());

    const std::string garbage = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    std::ofstream(folder / "corrupt.pem") << garbage;
    std::ofstream(folder / "open.pem") << *made->toPem();
    ::chmod((folder / "corrupt.pem").c_str(), 0600);
    ::chmod((folder / "open.pem").c_str(), 0644);
    std::filesystem::create_symlink(path, folder / "link.pem");
    std::filesystem::create_symlink(folder / "nowhere.pem", folder / "dangling.pem");
    for (const auto& [file, words] : {std::pair{"corrupt.pem", "not replaced"}, {"open.pem", "other users"},
                                      {"link.pem", "symbolic link"}, {"dangling.pem", "symbolic link"}}) {
        const Expected<VapidKey> key = VapidKey::loadOrCreate(folder / file);
        EXPECT_NE(key.error().find(words), std::string::npos) << file << ": " << key.error();
    }
    std::ifstream in(folder / "corrupt.pem");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere.pem"));
}
