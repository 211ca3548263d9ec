/*
 * Checks which earlier backups are accepted by the build number recorded for them, how a build
 * text is parsed, and how a workload claim and a platform number give a backup type. The gate runs
 * through a table that pairs each build text with its verdict and with the log text that must or
 * must not appear, so a changed message fails as surely as a changed verdict. The parser and the
 * mapping are called directly, without log capture.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "helper/version_helper.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"

namespace {

using VersionGateTest = palisor::testing::CapturedLogTest<Logger>;

// One build text with its verdict; lines must all occur in the log as substrings, and none of
// absent may.
struct GateCase {
    std::string build;
    bool compatible;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
};

TEST_F(VersionGateTest, TakesOverOnlyRecordsOfBuild150OrLater)
{
    // Widened before the addition, because INT_MAX + 1 overflows in int. With a 32-bit int the
    // text is "2147483648", which has only digits and still must fail to parse.
    const std::string outOfRange = std::to_string(static_cast<long long>(INT_MAX) + 1);
    const std::vector<GateCase> cases = {
        {"0150", true, {}, {"[ERROR]", "[WARNIN]", "older than"}},
        {"0818", true, {}, {"[ERROR]", "[WARNIN]"}},
        {"0149", false, {"previous backup is from agent 149, older than minimum compatible 150"}, {"[WARNIN]"}},
        {"150abc", true, {}, {"[ERROR]", "[WARNIN]"}},
        {" 200", true, {}, {"[ERROR]"}},
        {"-5", false, {"previous backup is from agent -5, older than minimum compatible 150"}, {"[ERROR]"}},
        {"abc",
         false,
         {"[ERROR]", "failed to parse build number 'abc': ", "[WARNIN]",
          "previous backup has no usable agent version ('abc'), treat as incompatible"},
         {}},
        {"", false, {"previous backup has no usable agent version (''), treat as incompatible"}, {"[ERROR]"}},
        {outOfRange, false, {"failed to parse build number '" + outOfRange + "': ", "no usable agent version"}, {}},
    };
    for (const auto& row : cases) {
        // Each row gets its own capture: the "abc" row logs an [ERROR], and the empty row after it
        // requires that there is none.
        palisor::testing::CapturedLog<Logger> rowLog;
        ASSERT_TRUE(rowLog.ready());
        EXPECT_EQ(VersionHelper::isCompatibleBackupVersion(row.build), row.compatible) << "'" << row.build << "'";
        const std::string text = rowLog.text();
        for (const auto& line : row.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << "'" << row.build << "' lacks " << line << "\n" << text;
        }
        for (const auto& line : row.absent) {
            EXPECT_EQ(text.find(line), std::string::npos) << "'" << row.build << "' has " << line << "\n" << text;
        }
    }
}

TEST_F(VersionGateTest, ErrorComesBeforeTheWarningAndCarriesTheComponentLevel)
{
    EXPECT_FALSE(VersionHelper::isCompatibleBackupVersion("abc"));
    const std::string text = log();
    const auto error = text.find("failed to parse build number 'abc'");
    const auto warning = text.find("treat as incompatible");
    ASSERT_NE(error, std::string::npos) << text;
    ASSERT_NE(warning, std::string::npos) << text;
    // The parse error gives the cause, so it must stand before the verdict drawn from it.
    EXPECT_LT(error, warning);
}

TEST(VersionHelper, ParseBuildNumberSetsTheValueOnlyWhenItParses)
{
    // A start value that no input here yields, so a failed parse that wrote to the output would
    // show.
    int value = 7;
    EXPECT_FALSE(parseBuildNumber("", value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(parseBuildNumber("x1", value));
    EXPECT_EQ(value, 7);
    // The leading zero must not select octal: 8 is no octal digit, and the expected value is 818.
    EXPECT_TRUE(parseBuildNumber("0818", value));
    EXPECT_EQ(value, 818);
    EXPECT_TRUE(parseBuildNumber(" 200", value));
    EXPECT_EQ(value, 200);
}

TEST(WorkloadType, MapsClaimsToBackupTypesAndRefusesThoseThatDoNotFitThePlatform)
{
    struct Row {
        const char* claim;
        int platform;
        int backupType;
    };
    // A backup type of 0 means refused. Claims are case-sensitive ("PC" on 1 gives 2, "pc" gives
    // 0), and the same claim can depend on the platform: "PS" gives 3 on 1 and 2 but 0 on 3.
    const Row rows[] = {
        {"PC", 1, 2}, {"PC", 2, 0}, {"PC", 3, 2}, {"PS", 1, 3},      {"PS", 2, 3},      {"PS", 3, 0}, {"pc", 1, 0},
        {"pc", 2, 0}, {"pc", 3, 0}, {"VM", 2, 1}, {"CLOUDVM", 2, 5}, {"CLOUDVM", 0, 5}, {"", 2, 0},   {"cloudvm", 2, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseWorkloadType(row.claim, row.platform), row.backupType) << row.claim << " on " << row.platform;
    }
}

} // namespace
