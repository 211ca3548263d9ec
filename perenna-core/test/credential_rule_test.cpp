// The credential rule every HTTP client shares: header names and the URLs a credential may go to, read as libcurl
// reads them.
#include "orvik/transfer_agent/restclient/credential_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(CredentialRule, HeadersThatAuthenticate)
{
    const std::pair<const char*, bool> cases[] = {
        {"XAgentToken", true},
        {"Cookie", true},
        {"x-vyre-authorization", true},
        {"Authorization", true},
        {"X-Vyre-Token", true},
        {"X-Auth-Token", true},
        {"pwd", true},
        {"PWD", true},
        {"X-Vyre-Signature", true},
        {"X-Client-Secret", true},
        {"zelm-restorefile-token", true},
        {"X-Vyre-Date", false},
        {"x-vyre-digest", false},
        {"X-Vyre-Sign-Headers", false},
        {"XAgentHostName", false},
        {"user", false},
        {"pwdx", false},
    };
    for (const auto& [name, credential] : cases) {
        EXPECT_EQ(RestClient::isCredentialHeader(name), credential) << name;
    }
}

TEST(CredentialRule, UrlsACredentialMayTravelTo)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://h.example/x", true},
        {"HTTPS://h.example", true},
        {"http://127.0.0.1:8/x", true},
        {"http://[::1]:8/x", true},
        {"http://LOCALHOST/x", true},
        // libcurl connects to 127.0.0.1 for this one.
        {"http://0x7f.1/x", true},
        // No scheme: libcurl guesses http.
        {"127.0.0.1:9443/x", true},
        {"h.example:443/x", false},
        {"http://h.example/x", false},
        {"http://127.0.0.1./x", false},
        {"http://127.0.0.1@h.example/x", false},
        {"http://h.example?q=@127.0.0.1", false},
        {"http://a@b@c:1", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(RestClient::isCredentialTransport(url), allowed) << url;
    }
    EXPECT_EQ(RestClient::authorityOf("https://User@H.Example/x"), "h.example:443");
    EXPECT_EQ(RestClient::authorityOf("http://[::1]:8/x"), "[::1]:8");
    EXPECT_EQ(RestClient::authorityOf("http://a@b@c:1"), "");
}

} // namespace
