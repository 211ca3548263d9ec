#include <gtest/gtest.h>
#include <json/reader.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

#include "palisor/testing/command.h"
#include "palisor/testing/forked_child.h"
#include "perenna-client/linux-utils/network.h"

namespace {

// The addresses `ip -j addr` shows, as getnameinfo writes them (link-local IPv6 with its zone), sorted.
std::vector<std::string> addressesOfIp()
{
    Json::Value interfaces;
    std::string errors;
    const std::string text = palisor::testing::runChecked({"ip", "-j", "addr"});
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &interfaces, &errors)) << errors;
    std::vector<std::string> out;
    for (const Json::Value& link : interfaces) {
        for (const Json::Value& address : link["addr_info"]) {
            std::string local = address["local"].asString();
            if (address["family"].asString() == "inet6" && address["scope"].asString() == "link") {
                local += "%" + link["ifname"].asString();
            }
            if (local.compare(0, 9, "127.0.0.1") != 0) {
                out.push_back(local);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

TEST(Network, ListsWhatTheSystemShowsWithoutIPv4Loopback)
{
    EXPECT_EQ(sorted(getIpAddresses()), addressesOfIp());
}

TEST(Network, LoopbackPrefixIsLeftOutInAFreshNamespace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    palisor::testing::runInForkedChild(
        [] {
            ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
            palisor::testing::runChecked({"ip", "link", "set", "lo", "up"});
            palisor::testing::runChecked({"ip", "addr", "add", "127.0.0.10/8", "dev", "lo"});
            palisor::testing::runChecked({"ip", "addr", "add", "127.0.1.1/8", "dev", "lo"});
        },
        [] {
            const std::vector<std::string> addresses = getIpAddresses();
            EXPECT_EQ(sorted(addresses), addressesOfIp());
            EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.1.1"), addresses.end());
            for (const std::string& address : addresses) {
                EXPECT_NE(address.compare(0, 9, "127.0.0.1"), 0) << address;
            }
        });
}

TEST(Network, ClassifiesAddressTexts)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"10.0.0.5", 1},
        {"10.0.0.5:8080", 1},
        {"192.168.1.20", 1},
        {"0.0.0.0:0", 1},
        {"1.2.3.4:65535", 1},
        {"1.2.3.4:65536", 0},
        {"1.2.3.4:", 0},
        {"256.1.1.1", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1.2.3.4x", 0},
        {"1.2.3.1000", 0},
        {"::1", 2},
        {"fe80::a00:27ff:fe4e:66a1", 2},
        {"fe80::a00:27ff:fe4e:66a1%eth0", 0},
        {"::ffff:10.0.0.5", 2},
        {"[::1]", 2},
        {"[::1]:8443", 2},
        {"[::1]:70000", 0},
        {"[::1]x", 0},
        {"::", 0},
        {"1:2:3:4:5:6:7:8", 2},
        {"1:2:3:4:5:6:7:8:9", 0},
        {"12345::1", 0},
        {"", 0},
        {"example.com", 0},
        {"1::", 2},
        {"::2:3:4:5:6:7:8", 2},
        {"1::2::3", 0},
        {"[::1]:", 0},
        {"[::1]:-1", 0},
        {"::ffff:300.0.0.5", 0},
        {"[::ffff:10.0.0.5]:80", 2},
        {"1.2.3.4:-1", 0},
        {"1.2.3.4:0000080", 0},
        {"1.2.3.4:99999999999999999999", 0},
        {std::string(130, '1'), 0},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(getIpVersion(text), version) << text;
        EXPECT_EQ(isIPv4Address(text), version == 1) << text;
        EXPECT_EQ(isIPv6Address(text), version == 2) << text;
    }
    unsigned numbers[4];
    uint16_t groups[8];
    int port = 0;
    EXPECT_EQ(parseIPv4HostPort(nullptr, numbers, port), -1);
    EXPECT_EQ(parseIPv6HostPort(nullptr, groups, port), -1);
    EXPECT_EQ(parsePortSuffix(nullptr, port), -1);
}

TEST(Network, ParsersGiveFieldsAndPort)
{
    unsigned numbers[4] = {};
    int port = 0;
    ASSERT_EQ(parseIPv4HostPort("10.20.30.40:0", numbers, port), 0);
    EXPECT_EQ(numbers[0], 10u);
    EXPECT_EQ(numbers[3], 40u);
    EXPECT_EQ(port, 0);
    ASSERT_EQ(parseIPv4HostPort("1.2.3.4", numbers, port), 0);
    EXPECT_EQ(port, -1);

    const struct {
        const char* text;
        uint16_t groups[8];
        int port;
    } cases[] = {
        {"::1", {0, 0, 0, 0, 0, 0, 0, 1}, -1},
        {"fe80::", {0xfe80, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"[1:2::7:8]:8443", {1, 2, 0, 0, 0, 0, 7, 8}, 8443},
        {"::ffff:10.0.0.5", {0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0005}, -1},
        {"[::ffff:192.168.1.2]:443", {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}, 443},
        {"1:2:3:4:5:6:7:ABCD", {1, 2, 3, 4, 5, 6, 7, 0xabcd}, -1},
    };
    for (const auto& entry : cases) {
        uint16_t groups[8] = {};
        port = 0;
        ASSERT_EQ(parseIPv6HostPort(entry.text, groups, port), 0) << entry.text;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(groups[i], entry.groups[i]) << entry.text << " group " << i;
        }
        EXPECT_EQ(port, entry.port) << entry.text;
    }
    EXPECT_EQ(parsePortSuffix(":65535", port), 0);
    EXPECT_EQ(port, 65535);
    for (const char* bad : {":65536", ":", ":80x", "80", ": 80x", ""}) {
        EXPECT_EQ(parsePortSuffix(bad, port), -1) << bad;
    }
}

} // namespace
