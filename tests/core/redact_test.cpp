// What log lines keep of keys, tokens and URLs.
#include "core/redact.h"

#include <gtest/gtest.h>

using namespace kestrel;

TEST(Redact, SecretsKeepFourCharactersAndTheLength) {
    EXPECT_EQ("0123\xe2\x80\xa6(32)", redact_secret("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ("\xe2\x80\xa6(6)", redact_secret("abcdef"));  // short: nothing of it
    EXPECT_EQ("", redact_secret(""));
}

TEST(Redact, UrlsLoseQueryAndCredentials) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtmp://relay:1935/live/s1?token=TOPSECRET&private=1",
         "rtmp://relay:1935/live/s1?\xe2\x80\xa6(25)"},
        {"https://store/obj?X-Sign=abc#frag", "https://store/obj?\xe2\x80\xa6(15)"},
        {"https://user:password1@host/p", "https://user\xe2\x80\xa6(14)@host/p"},
        {"http://plain/path", "http://plain/path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, redact_url(c.in)) << c.in;
        EXPECT_EQ(c.out, redact_url(redact_url(c.in))) << "twice: " << c.in;
    }
}

TEST(Redact, PayloadMembersAndUrlsInText) {
    const std::string key = "KEYKEYKEYKEYKEY1", iv = "IVIVIVIVIVIVIV12", tok = "TOKTOKTOK";
    const std::string payload =
        R"({"PushUrl":"rtmp://r/live/a?token=)" + tok + R"(","StreamType":0,)" +
        R"("EncryptKey":"{\"key\":\")" + key + R"(\",\"iv\":\")" + iv + R"(\"}",)" +
        R"("Params":"{\"IntercomUrl\":\"rtmp://r/v?token=)" + tok + R"(\",\"Iv\":\")" + iv +
        R"(\"}","Name":"cam","params":{"sessionId":")" + tok + R"("}})";
    std::string out = redact_text(payload);
    for (const std::string& secret : {key, iv, tok})
        EXPECT_EQ(std::string::npos, out.find(secret)) << out;
    EXPECT_NE(std::string::npos, out.find(R"("PushUrl":"rtmp://r/live/a?)")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("StreamType":0)")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("EncryptKey":"{\"k)")) << out;
    EXPECT_NE(std::string::npos, out.find(R"(\"IntercomUrl\":\"rtmp://r/v?)")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("Name":"cam",)")) << out;

    EXPECT_EQ("url = rtmp://h/a?\xe2\x80\xa6(9), next",
              redact_text("url = rtmp://h/a?" + tok + ", next"));
    EXPECT_EQ("not json \"at all", redact_text("not json \"at all"));
}
