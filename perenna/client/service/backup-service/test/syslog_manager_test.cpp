// Client log events as the system log receives them: a datagram socket bound at /dev/log inside a private mount
// namespace stands in for the system logger, and each line's priority and text are read back from it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/syslog_manager.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/isolation.h"
#include "support/dev_log.h"

namespace {

struct Case {
    int event;
    const char* json;
    int priority;
    const char* line;
};

const Case kCases[] = {
    {7012, R"({"volume_name":"/dev/sda1","cbt":true})", LOG_INFO,
     "Reading and uploading the data on the volume /dev/sda1. [CBT]"},
    {7012, R"({"volume_name":"/dev/sda1","cbt":false})", LOG_INFO,
     "Reading and uploading the data on the volume /dev/sda1."},
    {7012, R"({"volume_name":"/dev/sda1"})", LOG_INFO, "Reading and uploading the data on the volume /dev/sda1."},
    {1115, R"({"trigger_event":2})", LOG_INFO, "Backup triggered by [User sign-out]."},
    {1115, R"({"trigger_event":9})", LOG_INFO, "Backup triggered by [Unknown event type]."},
    {5001, R"({"dp_name":"vault-1","dp_ip":"10.0.0.5"})", LOG_INFO,
     "Connected to the backup destination vault-1(10.0.0.5)."},
    {7084, R"({"plan_name":"Nightly","volume_name":"/data"})", LOG_INFO,
     "Volume /data specified in protection plan Nightly is not on this device and won't be backed up."},
    {7106, R"({"volume_name":"/","cow_file_percentage":"10","error_code":28})", LOG_INFO,
     "Couldn't create a snapshot of [/] because its storage space is below 10% (error code: 28)."},
    {7124, R"({"error_string":"disk %s full %n","error_message":"other"})", LOG_ERR,
     "Unable to delete archived logs (Reason: disk %s full %n)."},
    {1124, R"({"task_name":"Nightly"})", LOG_INFO, "Backup will only run during the allowed backup time frame."},
    {7047, R"({"exit_code":2})", LOG_ERR, "Exit code 2: Cannot execute the pre-freeze script."},
    {7109, R"({"database_type":"Oracle","dbid":"1234"})", LOG_ERR,
     "Unable to process Oracle's information because database credentials are not configured (ID: 1234). Specify "
     "database credentials."},
    {6015, R"({"path":"/a/b","parent_path":["x"]})", LOG_INFO,
     "Unable to create the restoration path /a/b because the folder  does not exist."},
};

TEST(SyslogManager, EachForwardedEventIsOneLineAtItsPriority)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        const service_test::DevLog devLog;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(c.event) + " " + c.json);
            EXPECT_EQ(SyslogManager::instance().insertEvent(c.event, c.json), 0);
            const std::optional<service_test::DevLog::Line> line = devLog.next();
            ASSERT_TRUE(line);
            EXPECT_EQ(line->priority, LOG_USER | c.priority);
            EXPECT_EQ(line->text, c.line);
        }
        EXPECT_TRUE(devLog.quiet());
    });
}

TEST(SyslogManager, UnknownEventsAndTextThatIsNoJsonWriteNothing)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        const service_test::DevLog devLog;
        const palisor::testing::CapturedLog<Logger> log;
        ASSERT_TRUE(log.ready());
        EXPECT_EQ(SyslogManager::instance().insertEvent(7008, R"({"volume_name":"/"})"), -1);
        EXPECT_EQ(SyslogManager::instance().insertEvent(42, "{}"), -1);
        EXPECT_EQ(SyslogManager::instance().insertEvent(1101, ""), -1);
        EXPECT_EQ(SyslogManager::instance().insertEvent(1101, "{\"a\":"), -1);
        EXPECT_TRUE(devLog.quiet());
        EXPECT_TRUE(log.contains("[WARNIN]")) << log.text();
        EXPECT_TRUE(log.contains("unknown log type: 7008"));
        EXPECT_TRUE(log.contains("unknown log type: 42"));
        EXPECT_TRUE(log.contains("Parse event to json failed, stop insert syslog"));
        EXPECT_EQ(SyslogManager::instance().insertEvent(1101, "null"), 0) << "null is JSON";
        const std::optional<service_test::DevLog::Line> line = devLog.next();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text, "Backup started.");
    });
}

// A program may log many lines before the test reads any, as a daemon does while the test waits for a tool that talks
// to it: a stand-in that keeps reading takes them as they come, in order, and the program never waits.
TEST(SystemLogStandIn, KeepsReadingABurstOfLinesBeforeTheTestReadsAny)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        const service_test::DevLog devLog;
        devLog.keepReading();
        constexpr int kLines = 200;
        std::vector<std::string> expected;
        for (int i = 0; i < kLines; ++i) {
            expected.push_back("line " + std::to_string(i));
        }
        std::promise<void> sent;
        std::future<void> allSent = sent.get_future();
        std::thread logger([&] {
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", "/dev/log");
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                for (const std::string& text : expected) {
                    const std::string line = "<14>Dec 31 23:59:59 burst: " + text;
                    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                }
            }
            ::close(fd);
            sent.set_value();
        });
        EXPECT_EQ(allSent.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the program logging waited for the test to read";
        std::vector<std::string> texts;
        const auto readWaiting = [&] {
            for (const service_test::DevLog::Line& line : devLog.drain()) {
                texts.push_back(line.text);
            }
        };
        // Reading frees a logger that waits, so that the test ends either way.
        while (allSent.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            readWaiting();
        }
        logger.join();
        readWaiting();
        EXPECT_EQ(texts, expected);
        EXPECT_TRUE(devLog.quiet());
    });
}

} // namespace
