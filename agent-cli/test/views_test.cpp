/*
 * Pins the exact wording that the command-line client shows for sizes, transfers, schedules,
 * scopes, dates and error replies. Most tests run a table of inputs, usually JSON text turned into
 * a value by parse(), through one formatting function and compare the whole string, so a change of
 * wording must be made in the table as well. On a mismatch the input is printed, which tells the
 * rows apart. An empty expected text means that there is nothing to say for that input.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli_sandbox.h"
#include "output/cli_output.h"
#include "output/view_text.h"
#include "palisor/testing/environment.h"

using cli_test::parse;

// The unit changes at 1000, while each step divides by 1024: 1000 bytes are already 0.98 KB.
// 1023999 bytes hold 999 whole KB, so the unit stays KB, and 999.999 rounds up to 1000.00. One
// byte more makes 1000 whole KB, shown as 1000 / 1024 = 0.98 MB.
TEST(CliViews, SizesDropTheLowerBitsBeforeTheDivision)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 Bytes"},    {999, "999.00 Bytes"},   {1000, "0.98 KB"},          {1023999, "1000.00 KB"},
        {1024000, "0.98 MB"}, {1610612736, "1.50 GB"}, {1048575999, "1000.00 MB"}, {1610612736000, "1.46 TB"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(CliOutput::formatSize(entry.bytes), entry.text) << entry.bytes;
    }
    // The values are 1.5 and 10 times 2^30 and 12.5 times 2^20, so they come out without rounding.
    EXPECT_EQ(CliOutput::transferText(parse(R"({"transfer": 1610612736, "total": 10737418240, "speed": 13107200})")),
              "1.50 GB / 10.00 GB (12.50 MB/s)");
    // The missing speed, the text and the negative total all show as zero, so an odd reply still
    // gives a complete line.
    EXPECT_EQ(CliOutput::transferText(parse(R"({"transfer": "lots", "total": -5})")),
              "0.00 Bytes / 0.00 Bytes (0.00 Bytes/s)")
        << "members of another kind read as 0";
}

// Types 1 and 3 are both put into words by their repeat_type, whereas type 2 gives nothing even
// with a valid one. The hourly text uses only run_min, padded to two digits, so 5 becomes 05 and
// the hours 9 and 4 do not appear. Weekdays count from 0 for Sunday to 6 for Saturday, and numbers
// outside that range, such as 9 and -1, are left out without spoiling the rest.
TEST(CliViews, SchedulesInWords)
{
    const struct {
        const char* schedule;
        const char* text;
    } cases[] = {
        {R"({"schedule_type": 0})", "No backup schedule"},
        {R"({"schedule_type": 2, "repeat_type": 1})", ""},
        {R"({"schedule_type": 1, "run_hour": 9, "run_min": 5, "repeat_hour": 4, "repeat_type": 1})",
         "Hourly (starting at 05 minute past the hour)"},
        {R"({"schedule_type": 3, "run_hour": 21, "run_min": 0, "repeat_type": 1})", "Backed up daily at 21:00"},
        {R"({"schedule_type": 1, "run_hour": 9, "run_min": 30, "repeat_type": 2, "run_weekday": [1, 9, 5]})",
         "Weekly (Monday, Friday every 09:30)"},
        {R"({"schedule_type": 1, "run_hour": 7, "run_min": 0, "repeat_type": 2, "run_weekday": [0, -1, 6]})",
         "Weekly (Sunday, Saturday every 07:00)"},
        {R"({"schedule_type": 1, "run_hour": 7, "run_min": 0, "repeat_type": 3})", ""},
        {R"({"schedule_type": 4})", ""},
    };
    for (const auto& entry : cases) {
        Json::Value task;
        // scheduleText takes the whole task, so the schedule is placed under its key first.
        task["schedule"] = parse(entry.schedule);
        EXPECT_EQ(scheduleText(task), entry.text) << entry.schedule;
    }
}

// At most three volumes are named: with five, the first three are followed by "..." in place of
// the others. An unknown source type gives an empty text.
TEST(CliViews, ScopesInWords)
{
    const struct {
        const char* scope;
        const char* text;
    } cases[] = {
        {R"({"source_type": 1})", "Entire device"},
        {R"({"source_type": 1, "enable_backup_external": true})", "Entire device (external drives included)"},
        {R"({"source_type": 2})", "System volume"},
        {R"({"source_type": 3, "custom_volume": ["/", "/home"]})", "Specified volumes (/, /home)"},
        {R"({"source_type": 3, "custom_volume": ["/", "/a", "/b", "/c", "/d"]})", "Specified volumes (/, /a, /b...)"},
        {R"({"source_type": 7})", ""},
    };
    for (const auto& entry : cases) {
        Json::Value task;
        task["agent_scope"] = parse(entry.scope);
        EXPECT_EQ(scopeText(task), entry.text) << entry.scope;
    }
}

TEST(CliViews, CertificateDatesAndClipboardEscapes)
{
    EXPECT_EQ(certificateDate("Mar 07 10:00:00 2031"), "2031-03-07");
    EXPECT_EQ(certificateDate("2031/03/07"), "2031/03/07") << "another form stays as received";

    // This is the start of the OSC 52 sequence, by which output can set the clipboard of a
    // terminal. The hex escape ends at "]", as that is not a hex digit.
    const std::string escape = "\x1b]52;c;";
    EXPECT_EQ(stripTerminalEscapes("plan" + escape + "name"), "planname");
    // Removing the inner sequence forms another one, which goes too.
    EXPECT_EQ(stripTerminalEscapes("a\x1b]52;" + escape + "c;b"), "ab");
    Json::Value nested = parse(R"({"list": [{"name": "x"}], "n": 3})");
    nested["list"][0]["name"] = "x" + escape + "y";
    nested["PlanName"] = escape + escape;
    // The value is changed in place, down through arrays and objects. Strings lose their
    // sequences, two in a row leaving an empty string, and numbers stay as they are.
    sanitizeJson(nested);
    EXPECT_EQ(nested["list"][0]["name"].asString(), "xy");
    EXPECT_EQ(nested["PlanName"].asString(), "");
    EXPECT_EQ(nested["n"].asInt(), 3);
}

TEST(CliViews, TimesAreLocal)
{
    const palisor::testing::ScopedTimeZone zone("UTC");
    EXPECT_EQ(CliOutput::formatTime(1800000000), "2027-01-15 08:00");
    // POSIX zone strings count westward, so CET-1 lies one hour ahead of UTC and the same instant
    // reads 09:00 instead of 08:00. The zone is therefore looked up anew for the second call.
    const palisor::testing::ScopedTimeZone shifted("CET-1");
    EXPECT_EQ(CliOutput::formatTime(1800000000), "2027-01-15 09:00");
}

// No "error" member means an empty text. An installer_url selects another wording for codes 6 and
// 7, but only code 6 prints the address. Code 32 adds the reason in brackets when there is one. An
// unknown code, or an error that is not an object, falls back to the general connection message.
TEST(CliViews, ReplyErrorTexts)
{
    const struct {
        const char* reply;
        const char* text;
    } cases[] = {
        {R"({})", ""},
        {R"({"error": {"code": 4}})", "Server connection error. Try again later."},
        {R"({"error": {"code": 6}})", "The agent is outdated. Update to the latest version."},
        {R"({"error": {"code": 6, "installer_url": "https://dl.example/agent"}})",
         "The current agent version is outdated. Download a compatible agent version (https://dl.example/agent) and "
         "install it."},
        {R"({"error": {"code": 7}})",
         "Your server needs to be updated. Go to KRN > Infrastructure or contact the administrator for assistance."},
        {R"({"error": {"code": 7, "installer_url": "u"}})",
         "The agent version is newer than the backup server version. Go to the management server to update the "
         "backup server."},
        {R"({"error": {"code": 9}})", "Invalid certificate. Run Windows Update to renew your certificate."},
        {R"({"error": {"code": 30}})", "The key you entered is for PC/Mac. Select Physical server and try again."},
        {R"({"error": {"code": 28}})", "Invalid connect key. Check the key value in KRN."},
        {R"({"error": {"code": 29}})", "Incorrect server address. Make sure to enter the management server's address."},
        {R"({"error": {"code": 31}})", "Insufficient storage space on either the backup server or the local device."},
        {R"({"error": {"code": 32, "reason": "disk I/O error"}})",
         "The backup plan could not be saved on this device (disk I/O error). Backups wait until it can be saved."},
        {R"({"error": {"code": 32}})",
         "The backup plan could not be saved on this device. Backups wait until it can be saved."},
        {R"({"error": {"code": 99}})", "Connection error. Check your Internet connection and try again."},
        {R"({"error": "text"})", "Connection error. Check your Internet connection and try again."},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(CliOutput::replyErrorText(parse(entry.reply)), entry.text) << entry.reply;
    }
}
