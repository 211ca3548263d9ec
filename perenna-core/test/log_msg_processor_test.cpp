#include "orvik/grpc/log_msg_processor.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "external_storage.pb.h"
#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "storage_connection.pb.h"

namespace {

using orvik::Grpc::LogMsgProcessor;

std::string mask(const std::string& value)
{
    return LogMsgProcessor::MaskValue(value);
}

// The walk's result as compact text, for comparing whole documents.
std::string masked(const std::string& jsonText, const LogMsgProcessor& processor = LogMsgProcessor())
{
    Json::Value json = orvik::fmt::to_json(jsonText);
    processor.maskSensitiveFieldsIterative(json);
    return orvik::fmt::to_string(json);
}

std::string compact(const std::string& jsonText)
{
    return orvik::fmt::to_string(orvik::fmt::to_json(jsonText));
}

TEST(LogMsgProcessorTest, MaskIsTheUrlSafeDigestPrefixFramedByStars)
{
    // Reference values computed independently (SHA-256, URL-safe Base64 of the first 9 bytes).
    EXPECT_EQ(mask("secret"), "**K7gNU3sdo-OL**");
    EXPECT_EQ(mask("AKIA-example"), "**439Ge4jgFGCk**");
    EXPECT_EQ(mask(""), "");
    EXPECT_EQ(mask("secret"), mask(std::string("secret")));
    EXPECT_NE(mask("secret1"), mask("secret2"));
    EXPECT_EQ(mask(std::string("a\0b", 3)).size(), 16u);
}

TEST(LogMsgProcessorTest, DigestPrefixLengthIsClampedToTheDigest)
{
    const std::string whole = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=";
    EXPECT_EQ(orvik::Grpc::sha256PrefixBase64("abc", 32), whole);
    EXPECT_EQ(orvik::Grpc::sha256PrefixBase64("abc", 1000), whole);
    EXPECT_EQ(orvik::Grpc::sha256PrefixBase64("abc", 0), "");
    EXPECT_EQ(orvik::Grpc::sha256PrefixBase64("abc", 9), whole.substr(0, 12));
}

TEST(LogMsgProcessorTest, UrlUserInfoIsMasked)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://user:pw@proxy:3128", "http://" + mask("user:pw") + "@proxy:3128"},
        {"https://proxy.example:8080/path", "https://proxy.example:8080/path"},
        {"connect via socks5://bob:p#s/s@10.0.0.1:1080 failed",
         "connect via socks5://" + mask("bob:p#s/s") + "@10.0.0.1:1080 failed"},
        {"a http://u:1@h b https://v:2@k", "a http://" + mask("u:1") + "@h b https://" + mask("v:2") + "@k"},
        {"mail alice@example.com", "mail alice@example.com"},
        {"http://@host", "http://@host"},
        {"://user@host", "://user@host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogMsgProcessor::MaskUrlUserInfo(c.text), c.expected) << c.text;
    }
}

TEST(LogMsgProcessorTest, ProxyUserInfoIsMaskedWithOrWithoutScheme)
{
    const auto mask = [](const std::string& value) { return LogMsgProcessor::MaskValue(value); };
    const std::pair<std::string, std::string> cases[] = {
        {"user:pw@proxy:3128", mask("user:pw") + "@proxy:3128"},
        {"u:p@ss@10.0.0.1:8080", mask("u:p@ss") + "@10.0.0.1:8080"},
        {"http://user:pw@proxy:3128", "http://" + mask("user:pw") + "@proxy:3128"},
        {"proxy.example:3128", "proxy.example:3128"},
        {"@proxy:3128", "@proxy:3128"},
        {"", ""},
    };
    for (const auto& [proxy, expected] : cases) {
        EXPECT_EQ(LogMsgProcessor::MaskProxyUserInfo(proxy), expected) << proxy;
    }
}

TEST(LogMsgProcessorTest, SensitiveMembersAreMaskedByValueType)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"secret_key":"s3","vault_name":"v"})", R"({"secret_key":")" + mask("s3") + R"(","vault_name":"v"})"},
        {R"({"access_key":""})", R"({"access_key":""})"},
        {R"({"vault_name":"v"})", R"({"vault_name":"v"})"},
        {R"({"token":42})", R"({"token":")" + mask("42") + "\"}"},
        {R"({"password":true})", R"({"password":")" + mask("true") + "\"}"},
        {R"({"cert":null})", R"({"cert":")" + mask("null") + "\"}"},
        {R"({"link_key":{"a":1}})", R"({"link_key":")" + mask(R"({"a":1})") + "\"}"},
        {R"({"user_key":["k1","k2"]})", R"({"user_key":")" + mask(R"(["k1","k2"])") + "\"}"},
        // Matching is exact and case-sensitive.
        {R"({"Secret_Key":"x","secret_key_id":"y"})", R"({"Secret_Key":"x","secret_key_id":"y"})"},
        {R"({"private_key":"pk","passwd":"pw","authorization":"Bearer t","connection_string":"c"})",
         R"({"authorization":")" + mask("Bearer t") + R"(","connection_string":")" + mask("c") + R"(","passwd":")" +
             mask("pw") + R"(","private_key":")" + mask("pk") + "\"}"},
        {R"({"proxy":"http://u:p@h:1"})", R"({"proxy":"http://)" + mask("u:p") + "@h:1\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked(c.input), compact(c.expected)) << c.input;
    }
}

TEST(LogMsgProcessorTest, NestedAndRepeatedSecretsAreMasked)
{
    const std::string input = R"({
        "storage_cred_info": {"access_key": "AK", "secret_key": "SK", "endpoints": ["h:1"], "vault_name": "v"},
        "items": [{"token": "T1"}, {"token": "T2", "name": "n"}],
        "secret": ["r1", "r2"]
    })";
    const std::string expected = R"({
        "storage_cred_info": {"access_key": ")" +
                                 mask("AK") + R"(", "secret_key": ")" + mask("SK") +
                                 R"(", "endpoints": ["h:1"], "vault_name": "v"},
        "items": [{"token": ")" + mask("T1") +
                                 R"("}, {"token": ")" + mask("T2") + R"(", "name": "n"}],
        "secret": ")" + mask(R"(["r1","r2"])") +
                                 R"("
    })";
    EXPECT_EQ(masked(input), compact(expected));
}

TEST(LogMsgProcessorTest, ContainersBeyondTheDepthAreMaskedWhole)
{
    // Levels 0, 1 and 2 are examined member by member; the object at level 3 is never walked,
    // so it is hidden as a whole and its secret cannot leak.
    const std::string level3 = R"({"token":"deep","name":"n"})";
    const std::string input = R"({"a":{"b":{"token":"t2","c":)" + level3 + R"(,"empty":{},"n":7}}})";
    const std::string expected =
        R"({"a":{"b":{"token":")" + mask("t2") + R"(","c":")" + mask(compact(level3)) + R"(","empty":{},"n":7}}})";
    EXPECT_EQ(masked(input), compact(expected));

    // An array is a level of its own.
    EXPECT_EQ(masked(R"({"l":[[{"token":"x"}]]})"), compact(R"({"l":[[")" + mask(R"({"token":"x"})") + R"("]]})"));

    // Whatever the nesting, no secret survives.
    std::string deep = R"({"password":"bottom-secret"})";
    for (int i = 0; i < 50; ++i) {
        deep = R"({"n":)" + deep + "}";
    }
    EXPECT_EQ(masked(deep).find("bottom-secret"), std::string::npos);
}

TEST(LogMsgProcessorTest, CustomKeysAndDepthAreUsedExactly)
{
    const LogMsgProcessor processor({"x"}, 1);
    EXPECT_EQ(masked(R"({"x":"1","token":"t","o":{"x":"2"}})", processor),
              compact(R"({"o":")" + mask(R"({"x":"2"})") + R"(","token":"t","x":")" + mask("1") + "\"}"));
    const LogMsgProcessor nothingExamined({"x"}, 0);
    EXPECT_EQ(masked(R"({"x":"1"})", nothingExamined), compact("\"" + mask(R"({"x":"1"})") + "\""));
}

TEST(LogMsgProcessorTest, ProcessHidesEveryCredentialOfAMessage)
{
    api::GetCredResponse response;
    auto* cred = response.mutable_storage_cred_info();
    cred->set_vault_name("vault-a");
    cred->set_access_key("AKIA-example");
    cred->set_secret_key("wJalr-secret");
    cred->add_endpoints("10.1.1.1:443");
    cred->add_endpoints("http://proxyuser:proxypass@10.1.1.2:3128");
    cred->set_cred_token("ctok-123");
    cred->mutable_azure_info()->set_secret("azure-client-secret");
    response.set_link_key("link-key-value");
    response.set_user_key("user-key-bytes");

    const std::string text = LogMsgProcessor().process(&response);
    for (const std::string secret : {"AKIA-example", "wJalr-secret", "proxypass", "ctok-123", "azure-client-secret",
                                     "link-key-value", "user-key-bytes"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find(mask("AKIA-example")), std::string::npos) << text;
    EXPECT_NE(text.find(R"("vault_name":"vault-a")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("10.1.1.1:443")"), std::string::npos) << text;
    // Defaults are printed, enums as numbers, proto3 presence fields only when set.
    EXPECT_NE(text.find(R"("storage_category":0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("bucket_region":"")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("cert")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("secret_key":")" + mask("wJalr-secret") + "\""), std::string::npos) << text;
}

TEST(LogMsgProcessorTest, ProcessCutsLongTextAtTheLimit)
{
    google::protobuf::Struct small;
    (*small.mutable_fields())["name"].set_string_value("n");
    EXPECT_EQ(LogMsgProcessor().process(&small), R"({"name":"n"})");

    google::protobuf::Struct large;
    auto* list = (*large.mutable_fields())["items"].mutable_list_value();
    for (int i = 0; i < 200; ++i) {
        (*list->add_values()->mutable_struct_value()->mutable_fields())["password"].set_string_value("pw" +
                                                                                                     std::to_string(i));
    }
    const std::string text = LogMsgProcessor().process(&large);
    EXPECT_EQ(text.size(), LogMsgProcessor::truncateSize_);
    EXPECT_EQ(text.find("pw1"), std::string::npos);
    EXPECT_EQ(text.rfind(R"({"items":[{"password":")" + mask("pw0") + "\"}", 0), 0u) << text;
}

TEST(LogMsgProcessorTest, ProcessOfNoMessageThrows)
{
    EXPECT_THROW(LogMsgProcessor().process(nullptr), orvik::exception::InvalidArgument);
}

} // namespace
