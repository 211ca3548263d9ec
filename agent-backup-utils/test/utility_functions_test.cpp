/*
 * Checks the library's string, host-and-port, file-removal, path-waiting and MAC-config helpers
 * against exact results and log lines. Tests that touch files work inside a temporary directory.
 * Where a helper reports through the log, a CapturedLog is set up before the call and searched
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "agent-backup-utils/utils/file-utils.h"
#include "agent-backup-utils/utils/network.h"
#include "agent-backup-utils/utils/utils.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/captured_log.h"
#include "support/sleep_recorder.h"

namespace {

using palisor::testing::writeFile;

TEST(UtilityFunctions, TrimAndHostPort)
{
    const std::vector<std::pair<std::string, std::string>> trims = {
        {"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"\ta ", "\ta"}, {"x", "x"}};
    for (const auto& [text, expected] : trims) {
        EXPECT_EQ(agentbackuputils::trim(text, " "), expected) << "'" << text << "'";
    }
    EXPECT_EQ(agentbackuputils::trim("--a-b--", "-"), "a-b");

    // The address is split at its first colon, so example:1:2 gives the port text 1:2. A port text
    // that does not start with a number in range, such as abc, 70000 or -1, yields the default
    // 443, while 80abc is kept whole. Outer spaces are trimmed but a tab is not.
    const std::vector<std::tuple<std::string, std::string, std::string>> addresses = {
        {"example", "example", "443"},       {"  example:8443 ", "example", "8443"},
        {"example:", "example", "443"},      {"example:abc", "example", "443"},
        {"example:70000", "example", "443"}, {"example:-1", "example", "443"},
        {"example:0", "example", "0"},       {"example:80abc", "example", "80abc"},
        {"example:1:2", "example", "1:2"},   {"fe80::1", "fe80", "443"},
        {"[::1]:8443", "[", "443"},          {"\texample:1", "\texample", "1"},
    };
    for (const auto& [address, host, port] : addresses) {
        EXPECT_EQ(agentbackuputils::network::parseHostPort(address, "443"), std::make_pair(host, port)) << address;
    }
}

TEST(UtilityFunctions, RemoveFileToleratesAMissingFileAndReportsRefusals)
{
    const palisor::testing::TempDir dir;
    abu_test::CapturedLog log;
    ASSERT_TRUE(log.ready());
    agentbackuputils::removeFile(dir / "missing.json");
    EXPECT_TRUE(log.contains("[WARNIN]") && log.contains("File does not exist, file: " + dir / "missing.json"));

    writeFile(dir / "request.json", "{}");
    agentbackuputils::removeFile(dir / "request.json");
    EXPECT_FALSE(std::filesystem::exists(dir / "request.json"));

    // A directory that still has an entry cannot be removed, and that refusal surfaces as an
    // exception, unlike the missing file above, which is merely logged.
    std::filesystem::create_directories(dir / "full/inner");
    EXPECT_THROW(agentbackuputils::removeFile(dir / "full"), std::filesystem::filesystem_error);
    writeFile(dir / "closed.json", "{}");
    ::chmod(dir.path().c_str(), 0755);
    // Root could delete the file whatever the mode. With 0755 on the directory another user can
    // still look up closed.json but lacks the write permission that deleting an entry takes.
    palisor::testing::runAsUnprivileged(
        [&] { EXPECT_THROW(agentbackuputils::removeFile(dir / "closed.json"), std::filesystem::filesystem_error); });
}

TEST(UtilityFunctions, WaitForPathCountsOneSecondWaits)
{
    const palisor::testing::TempDir dir;
    const abu_test::SleepRecorder sleeps;
    EXPECT_TRUE(agentbackuputils::waitForPath(dir.path(), 3));
    EXPECT_TRUE(sleeps.requested().empty());
    // A limit of 3 for a path that never appears means three pauses of 1000 ms, then false.
    EXPECT_FALSE(agentbackuputils::waitForPath(dir / "never", 3));
    EXPECT_EQ(sleeps.requested(), (std::vector<int>{1000, 1000, 1000}));
}

TEST(UtilityFunctions, MacConfigRoundTripAndRefusals)
{
    const palisor::testing::TempDir dir;
    abu_test::CapturedLog log;
    ASSERT_TRUE(log.ready());
    agentbackuputils::writeMacConfig(dir / "mac.json", "aa:bb:cc");
    std::string value;
    // The file holds lower-case text and still matches, because the comparison is made in upper
    // case; the output receives the upper-case form.
    EXPECT_TRUE(agentbackuputils::verifyMacConfig(dir / "mac.json", "AA:BB:CC", value));
    EXPECT_EQ(value, "AA:BB:CC");

    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"empty.json", R"({"type":"mac","value":""})", "Empty MAC UUID value, aborted."},
        {"type.json", R"({"type":"uuid","value":"aa"})", "Unknown type: uuid"},
        {"other.json", R"({"type":"mac","value":"dd:ee"})", "Config value(DD:EE) is not matched)!"},
        {"kind.json", R"({"type":"mac","value":[1]})", "Json parse error: "},
        {"broken.json", "{", "Empty MAC UUID value, aborted."},
    };
    for (const auto& [name, text, line] : refused) {
        writeFile(dir / name, text);
        // A recognisable starting value shows that a refused config leaves the output argument
        // untouched.
        std::string kept = "kept";
        EXPECT_FALSE(agentbackuputils::verifyMacConfig(dir / name, "AA:BB:CC", kept)) << name;
        EXPECT_EQ(kept, "kept") << name;
        EXPECT_TRUE(log.contains(line)) << name << ": " << log.text();
    }
}

} // namespace
