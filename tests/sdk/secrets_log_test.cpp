// Cloud requests carry media keys, relay tokens and pre-signed URLs; none of
// them may reach the log, even at the most verbose level.
#include "sdk_fixture.h"

using namespace kestrel_test;

namespace {

const char* const kSecrets[] = {
    "RelayT0kenLive7781",  "MediaKeyQ2mZx7Lp4R",  "MediaIvA1b2c3d4e5f6", "PresignedSig9ZmFy",
    "VoiceT0kenRelay5521", "VoiceKeyW8sLq0Zp3N",  "VoiceIvF0e9d8c7b6a5", "StsT0kenAbCdEfGh12",
    "AkSecretXyZ0987wvu",  "DeviceSecretPq7Rs9T",
};

TEST_F(SdkTest, VerboseLogHoldsNoSecretOfAnyRequest) {
    Identity cam(0, "pkS", "camS", "DeviceSecretPq7Rs9T");
    ASSERT_EQ(0, Init());
    ks_control(KS_CONTROL_LOG_LEVEL, 6);
    ASSERT_EQ(0, Connect(&cam.auth));

    struct Request {
        ks_message_adapter_type_e type;
        const char* service;
        const char* payload;
    };
    const Request requests[] = {
        {KS_MESSAGE_ADAPTER_TYPE_TSL_SERVICE, "StartPushStreaming",
         "{\"PushUrl\":\"rtmp://127.0.0.1:1/live/s1?token=RelayT0kenLive7781\",\"StreamType\":0,"
         "\"EncryptKey\":\"{\\\"key\\\":\\\"MediaKeyQ2mZx7Lp4R\\\",\\\"iv\\\":"
         "\\\"MediaIvA1b2c3d4e5f6\\\"}\"}"},
        {KS_MESSAGE_ADAPTER_TYPE_TSL_SERVICE, "StartVoiceIntercom",
         "{\"IntercomUrl\":\"rtmp://127.0.0.1:1/voice/s2?token=VoiceT0kenRelay5521\","
         "\"Key\":\"{\\\"key\\\":\\\"VoiceKeyW8sLq0Zp3N\\\",\\\"iv\\\":\\\"VoiceIvF0e9d8c7b6a5\\\"}"
         "\"}"},
        {KS_MESSAGE_ADAPTER_TYPE_KESTREL, "/vision/pic/kiv/downstream",
         "{\"id\":\"3\",\"version\":\"1.0\",\"params\":{\"accessKeyId\":\"AKID\","
         "\"accessKeySecret\":\"AkSecretXyZ0987wvu\",\"stsToken\":\"StsT0kenAbCdEfGh12\"}}"},
        // Malformed on purpose: the refusal lines print the value too.
        {KS_MESSAGE_ADAPTER_TYPE_TSL_SERVICE, "TriggerPicCapture",
         "{\"UploadUrl\":\"https://127.0.0.1:1/p.jpg?Expires=9&Signature=PresignedSig9ZmFy\""},
        {KS_MESSAGE_ADAPTER_TYPE_TSL_SERVICE, "TriggerPicCapture",
         "{\"UploadUrl\":\"https://127.0.0.1:1/p.jpg?Expires=9&Signature=PresignedSig9ZmFy\"}"},
    };
    int id = 100;
    for (const Request& r : requests)
        ASSERT_EQ(0, SendMessage(&cam.auth, r.type, std::to_string(++id), r.service, r.payload));
    // Handlers run in order on one thread: the last one's line means all ran.
    ASSERT_TRUE(log_.WaitFor("[TriggerPicture] Add request"));

    std::vector<std::string> lines = log_.Lines();
    for (const char* secret : kSecrets) {
        for (const std::string& line : lines)
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
    }
    // The requests were seen and logged, just cut.
    EXPECT_TRUE(log_.Contains("https://127.0.0.1:1/p.jpg?"));
}

}  // namespace
