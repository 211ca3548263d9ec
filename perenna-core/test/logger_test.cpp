/*
 * Drives the Logger through its static interface and compares the text that reaches a file,
 * standard output, standard error or the system log socket. File tests go through initializeFile,
 * which binds the name kFlag to a log in the fixture's temporary directory; the logging macros
 * take no name and use Logger::DEFAULT_FLAG, so TearDown destroys both. Levels are held per logger
 * name and component and decide whether a message is written. Trace text is held per thread and
 * first read from the environment, which is why those tests start new threads.
 */
#include "orvik/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using palisor::testing::readLines;

constexpr const char* kFlag = "logger_test";
constexpr const char* kComp = Logger::DEFAULT_COMPONENT;
// "2024/05/01 13:04:59 +0200 "
const std::string kTimeText = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} )";

// A new thread has no trace state yet, which a test cannot get back on its own thread. The result
// type must be default constructible, and the join makes the result ready to read before it is
// returned.
template <typename Fn> auto inNewThread(Fn fn)
{
    decltype(fn()) result{};
    std::thread([&] { result = fn(); }).join();
    return result;
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        Logger::Destroy(kFlag);
        Logger::Destroy(Logger::DEFAULT_FLAG);
    }

    std::string logPath() const { return _dir / "test.log"; }

    // An empty levelText passes an empty level path, so no level file exists. The assertion sits
    // in a helper: if it fails, it leaves the helper and not the calling test.
    void initializeFile(const std::string& levelText = "", const std::string& tag = "")
    {
        std::string levelPath;
        if (!levelText.empty()) {
            levelPath = _dir / "test.debug";
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before Initialize reads it.
            std::ofstream(levelPath) << levelText;
        }
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, logPath(), levelPath, tag, 50, Logger::ThreadSafe, kFlag), 0);
    }

    palisor::testing::TempDir _dir;
};

TEST_F(LoggerTest, FileLineCarriesTimeTagAndCallerText)
{
    initializeFile("", "agent: ");
    // The caller supplies the whole prefix here. The empty string argument takes the place where a
    // trace would stand, so "(34,56)" is followed directly by " hello 7".
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "[INFO][%s:%d](%u,%lu)%s hello %d", "unit.cpp", 12, 34u, 56ul, "", 7);

    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(kTimeText + R"(agent: \[INFO\]\[unit\.cpp:12\]\(34,56\) hello 7)")))
        << lines[0];

    struct stat st {};
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    // The log did not exist before, so this is the mode the logger gives a file it creates.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LoggerTest, TagIsWrittenLiterally)
{
    // If the tag were joined to the format, its %s would consume the integer 1 as a string
    // pointer. It has to be written apart from the formatted text.
    initializeFile("", "100%s done ");
    Logger::LogMsg(kFlag, Logger::L_ERR, kComp, "x=%d", 1);
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTimeText + "100%s done x=1"))) << lines[0];
}

TEST_F(LoggerTest, NewlineIsAddedOnlyWhenTheFormatLacksOne)
{
    initializeFile();
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "own newline\n");
    // The check looks at the format and not at the result: "%s" has no newline, so one is added
    // after the argument's own. That gives the empty third line, and four lines from three
    // messages.
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "%s", "argument newline\n");
    const char* emptyFormat = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security" // the empty format is the case under test
    // An empty format has no last character to inspect; the result must still be time text and a
    // newline.
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, emptyFormat);
#pragma GCC diagnostic pop

    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTimeText + "own newline"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimeText + "argument newline"))) << lines[1];
    EXPECT_EQ(lines[2], "");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(kTimeText))) << lines[3];
}

TEST_F(LoggerTest, LongLinesAreNotCut)
{
    initializeFile();
    const std::string longText(100000, 'z');
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "<%s>", longText.c_str());
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 1u);
    // The pattern is applied to the short prefix alone, because common std::regex implementations
    // recurse per character and could exhaust the stack on 100000 of them. The rest is compared as
    // a plain string.
    const size_t open = lines[0].find('<');
    ASSERT_NE(open, std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, open), std::regex(kTimeText))) << lines[0].substr(0, open);
    EXPECT_EQ(lines[0].substr(open), "<" + longText + ">");
}

TEST_F(LoggerTest, LevelFileSwitchesComponentLevels)
{
    // Entries have the form component=level. A message passes when its level number is not above
    // that of its component: at 3 an error passes and a warning does not, at 7 debug passes too. A
    // component missing from the file gets L_INFO.
    initializeFile("default_component=7\nother=3\n");
    EXPECT_EQ(Logger::GetCompLevel(kFlag, kComp), 7);
    EXPECT_EQ(Logger::GetCompLevel(kFlag, "other"), 3);
    EXPECT_EQ(Logger::GetCompLevel(kFlag, "unnamed"), Logger::L_INFO);

    Logger::LogMsg(kFlag, Logger::L_DEBUG, kComp, "debug shown");
    Logger::LogMsg(kFlag, Logger::L_WARNING, "other", "warning hidden");
    Logger::LogMsg(kFlag, Logger::L_ERR, "other", "error shown");
    Logger::LogMsg(kFlag, Logger::L_DEBUG, "unnamed", "debug hidden");

    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 2u);
    // The debug line has a colon and one to three digits after the time text; the error line below
    // does not.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTimeText + R"(:\d{1,3} debug shown)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimeText + "error shown"))) << lines[1];
}

TEST_F(LoggerTest, MalformedLevelFileKeepsOnlyLaterEntries)
{
    // The valid entry stands before the malformed line and does not survive it: other reads
    // L_INFO, as if it had not been named.
    initializeFile("other=3\nnot a line\n");
    EXPECT_EQ(Logger::GetCompLevel(kFlag, "other"), Logger::L_INFO);
    EXPECT_EQ(Logger::GetCompLevel(kFlag, kComp), Logger::L_INFO);
}

TEST_F(LoggerTest, SetCompLevelChangesFilter)
{
    initializeFile();
    // The argument order differs between the calls: level, component, name here, but name,
    // component, level in SetCompLevel. Component and name are both strings, so swapping them
    // compiles.
    EXPECT_FALSE(Logger::IsNeedToLog(Logger::L_DEBUG, kComp, kFlag));
    Logger::SetCompLevel(kFlag, kComp, Logger::L_DEBUG);
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::L_DEBUG, kComp, kFlag));
    Logger::SetCompLevel(kFlag, kComp, Logger::L_ERR);
    EXPECT_FALSE(Logger::IsNeedToLog(Logger::L_WARNING, kComp, kFlag));
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::L_ERR, kComp, kFlag));
}

TEST_F(LoggerTest, UninitialisedNameWritesToStandardErrorAtInfo)
{
    ::testing::internal::CaptureStderr();
    // No Initialize has run for this name, so the message falls back to standard error with time
    // text, no tag and the limit L_INFO.
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "to stderr %d", 1);
    Logger::LogMsg(kFlag, Logger::L_DEBUG, kComp, "dropped");
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(captured, std::regex(kTimeText + "to stderr 1\n"))) << captured;

    // Setting a level works for a name that was not initialised, and Destroy forgets it again.
    // TearDown does not know this name, so the test has to clean it up.
    Logger::SetCompLevel("logger_test_fresh", "mine", 2);
    EXPECT_EQ(Logger::GetCompLevel("logger_test_fresh", "mine"), 2);
    Logger::Destroy("logger_test_fresh");
    EXPECT_EQ(Logger::GetCompLevel("logger_test_fresh", "mine"), Logger::L_INFO);
    Logger::Destroy("logger_test_fresh");
}

TEST_F(LoggerTest, LogThatCannotBeOpenedSendsItsLinesToStandardError)
{
    // The empty path and the path in a missing directory both fail to open. The second pass
    // initialises kFlag again without a Destroy in between.
    for (const std::string& path : {std::string(), _dir / "missing/test.log"}) {
        SCOPED_TRACE(path);
        ::testing::internal::CaptureStderr();
        // The return value of -1 does not leave the name unusable: the logger keeps its tag and
        // level filter and sends its lines to standard error.
        EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, path, "", "tag ", 50, Logger::ThreadSafe, kFlag), -1);
        const std::string note = ::testing::internal::GetCapturedStderr();
        // A search with rfind from position 0 can match only at the start, so this is a prefix
        // test. The system's error text between prefix and ending is left open.
        EXPECT_EQ(note.rfind("[ERROR] logger cannot open log file [" + path + "]: ", 0), 0u) << note;
        EXPECT_TRUE(note.ends_with(", writing to standard error\n")) << note;
        EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;

        EXPECT_TRUE(Logger::IsNeedToLog(Logger::L_ERR, kComp, kFlag));
        EXPECT_FALSE(Logger::IsNeedToLog(Logger::L_DEBUG, kComp, kFlag));
        ::testing::internal::CaptureStderr();
        Logger::LogMsg(kFlag, Logger::L_ERR, kComp, "first failure %d", 1);
        const std::string captured = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(captured, std::regex(kTimeText + "tag first failure 1\n"))) << captured;
    }
    EXPECT_FALSE(std::filesystem::exists(_dir / "missing"));

    // A later Initialize with a usable path takes over from the fallback, and the messages sent
    // meanwhile are not added to the file.
    initializeFile();
    Logger::LogMsg(kFlag, Logger::L_ERR, kComp, "back");
    EXPECT_EQ(readLines(logPath()).size(), 1u);
}

TEST_F(LoggerTest, StandardOutputLoggerWritesFormattedLines)
{
    ASSERT_EQ(Logger::Initialize(Logger::STDOUT_LOGGER, "", "", "out ", 50, Logger::ThreadSafe, kFlag), 0);
    ::testing::internal::CaptureStdout();
    // Capture began after Initialize. GoogleTest redirects the file descriptor underneath, so
    // output is caught even from a logger set up earlier.
    Logger::LogMsg(kFlag, Logger::L_NOTICE, kComp, "note %s", "n");
    const std::string captured = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(captured, std::regex(kTimeText + "out note n\n"))) << captured;
}

TEST_F(LoggerTest, RawDestinationWritesTheFormatUnchangedToStandardError)
{
    ASSERT_EQ(Logger::Initialize(Logger::ANDROID_LOGGER, logPath(), "", "tag ", 50, Logger::ThreadSafe, kFlag), 0);
    ::testing::internal::CaptureStderr();
    Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "raw %d", 1);
    // The argument is still formatted, but the time text, tag and newline are missing, and the
    // text goes to standard error although a log path was given.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "raw 1");
}

TEST_F(LoggerTest, SyslogGetsEveryLevelAsErrorWithoutNewline)
{
    // A private /dev holds a stand-in for the system log socket.
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        const int server = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(server, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        // The socket has to be bound before the first message: a datagram with no receiver is
        // lost, and the recv below would find nothing.
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // A missing datagram makes recv fail after ten seconds instead of blocking the test
        // forever.
        const timeval patience{10, 0};
        ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)), 0);

        ASSERT_EQ(Logger::Initialize(Logger::SYSLOG_LOGGER, "", "", "tag: ", 50, Logger::ThreadSafe, kFlag), 0);
        // Without this the debug message would be filtered out at the default level and no
        // datagram would arrive.
        Logger::SetCompLevel(kFlag, kComp, Logger::L_DEBUG);
        for (const int level : {int(Logger::L_DEBUG), int(Logger::L_ERR)}) {
            Logger::LogMsg(kFlag, level, kComp, "level %d", level);
            char buffer[512] = {};
            const ssize_t received = ::recv(server, buffer, sizeof(buffer) - 1, 0);
            ASSERT_GT(received, 0);
            const std::string datagram(buffer, size_t(received));
            // A syslog priority is facility times 8 plus severity: user (1) and error (3) give 11.
            // The debug message carries the same number, so its own level is not passed on.
            EXPECT_EQ(datagram.rfind("<11>", 0), 0u) << datagram;
            // The string holds exactly the received bytes, so a trailing newline would make this
            // comparison fail.
            EXPECT_TRUE(datagram.ends_with("tag: level " + std::to_string(level))) << datagram;
        }
        ::close(server);
    });
}

TEST_F(LoggerTest, MacrosWriteCallerPrefixWithTrace)
{
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, logPath(), "", "", 50, Logger::ThreadSafe, Logger::DEFAULT_FLAG),
              0);
    ::setenv(orvik::LogTraceEnv, "job-7", 1);
    // __LINE__ + 1 must name the line of the macro call, so the two statements have to stay
    // adjacent. The call runs in a new thread because a thread reads the trace variable just once,
    // at first use.
    const int line = __LINE__ + 1;
    std::thread([] { ORVIK_LOG_ERROR("failed to remove[%s]", "/x"); }).join();
    ::unsetenv(orvik::LogTraceEnv);
    std::thread([] {
        orvik::setLogTrace("acc", "t1");
        ORVIK_LOG_INFO("traced");
        ORVIK_LOG_DEBUG("suppressed");
    }).join();
    std::thread([] {
        ORVIK_LOG_WARNING("plain");
        ORVIK_LOG_NOTICE("notice");
    }).join();

    // Five macro calls give four lines, as the debug call is below the default level. The variable
    // was unset before the last thread started, so its lines have no braces after the process and
    // thread ids.
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 4u);
    const std::string pidTid = R"(\()" + std::to_string(::getpid()) + R"(,\d+\))";
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(kTimeText + R"(\[ERROR\]\[logger_test\.cpp:)" + std::to_string(line) +
                                              R"(\])" + pidTid + R"(\{job-7\} failed to remove\[/x\])")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(kTimeText + R"(\[INFO\]\[logger_test\.cpp:\d+\])" + pidTid + R"(\{acc,t1\} traced)")))
        << lines[1];
    // The label in the output is spelled WARNIN and the notice label is NOTE; anything that
    // searches the logs has to use these forms.
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex(kTimeText + R"(\[WARNIN\]\[logger_test\.cpp:\d+\])" + pidTid + " plain")))
        << lines[2];
    EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(\[NOTE\]\[logger_test\.cpp:\d+\])"))) << lines[3];
}

TEST_F(LoggerTest, SuppressedMacroDoesNotEvaluateItsArguments)
{
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    // The macro has to test the level before it evaluates its arguments. This relies on the
    // default logger standing at L_INFO, which TearDown ensures after tests that set it up.
    ORVIK_LOG_DEBUG("%d", count());
    EXPECT_EQ(evaluated, 0);
}

TEST_F(LoggerTest, LogExceptionWritesClassCodeMessageAndFrames)
{
    initializeFile();
    orvik::exception::NoSpace error(28, "[1]x.cpp:2 disk full");
    const auto frames = error.getBacktrace();
    ASSERT_FALSE(frames.empty());

    struct Case {
        uint32_t dropCount;
        size_t expectedLines;
    };
    // There are two header lines plus one line per remaining frame. With 10 frames the drops of 0,
    // 1, 10 and 15 give 12, 11, 2 and 2 lines; the last case would wrap around if the unsigned
    // numbers were simply subtracted.
    const Case cases[] = {
        {0, 2 + frames.size()}, {1, 1 + frames.size()}, {uint32_t(frames.size()), 2}, {uint32_t(frames.size()) + 5, 2}};
    for (const auto& c : cases) {
        // The logger keeps the file open across the cases, so it must write in append mode. At its
        // old offset the next line would follow a gap of zero bytes and fail the patterns.
        ASSERT_EQ(::truncate(logPath().c_str(), 0), 0);
        Logger::LogException(Logger::L_ERR, kComp, "[ERROR]", "unit.cpp", 42, 9u, 77u, error, kFlag, c.dropCount);
        const auto lines = readLines(logPath());
        ASSERT_EQ(lines.size(), c.expectedLines) << c.dropCount;
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex(kTimeText + R"(========== Exception Class \[orvik::exception::NoSpace\] ==========)")))
            << lines[0];
        EXPECT_TRUE(std::regex_match(
            lines[1],
            std::regex(kTimeText + R"(\[ERROR\] unit\.cpp:42\(9,77\) Code: \[28\] What: \[\[1\]x\.cpp:2 disk full\])")))
            << lines[1];
        if (lines.size() > 2) {
            // The first frame is expected here for a drop of 1 as well as 0, so frames are dropped
            // from the far end of the backtrace.
            EXPECT_EQ(lines[2].substr(lines[2].find("unit.cpp(")), "unit.cpp(9,77){} " + frames.front());
        }
    }
}

TEST_F(LoggerTest, ConcurrentThreadsWriteWholeLines)
{
    initializeFile();
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const std::string padding(200, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop variable changes; the padding can be shared
        // by reference since the joins come before it goes away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                Logger::LogMsg(kFlag, Logger::L_INFO, kComp, "t=%d i=%d %s", t, i, padding.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const std::regex shape(kTimeText + R"(t=(\d) i=(\d+) p{200})");
    std::vector<int> next(kThreads, 0);
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        // Each thread's numbers must rise without a gap, though lines of different threads may
        // mix. The one-digit group for the thread limits kThreads to 10.
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
}

TEST(LogTraceTest, EachThreadStartsFromTheEnvironment)
{
    EXPECT_EQ(orvik::formatLogTrace("acc", "t1"), "acc,t1");

    ::unsetenv(orvik::LogTraceEnv);
    EXPECT_EQ(inNewThread([] { return orvik::getLogTrace(); }), "");

    ::setenv(orvik::LogTraceEnv, "T", 1);
    EXPECT_EQ(inNewThread([] { return orvik::getLogTrace(); }), "{T}");
    // setLogTrace replaces the value taken from the environment for its own thread only; the next
    // new thread starts from T again.
    EXPECT_EQ(inNewThread([] {
                  orvik::setLogTrace("acc", "t1");
                  return orvik::getLogTrace();
              }),
              "{acc,t1}");
    EXPECT_EQ(inNewThread([] { return orvik::getLogTrace(); }), "{T}");
    EXPECT_EQ(inNewThread([] {
                  // Two empty parts still leave the comma, so the trace is not empty and keeps its
                  // braces, unlike the unset one.
                  orvik::setLogTrace("", "");
                  return orvik::getLogTrace();
              }),
              "{,}");
    ::unsetenv(orvik::LogTraceEnv);
}

TEST(LogTraceTest, ThreadReadsTheEnvironmentOnlyOnce)
{
    ::unsetenv(orvik::LogTraceEnv);
    const auto traces = inNewThread([] {
        // The first read fixes the trace even when it finds no variable. The value set afterwards
        // is ignored by this thread, so both results are empty.
        std::vector<std::string> seen{orvik::getLogTrace()};
        ::setenv(orvik::LogTraceEnv, "late", 1);
        seen.push_back(orvik::getLogTrace());
        return seen;
    });
    ::unsetenv(orvik::LogTraceEnv);
    EXPECT_EQ(traces, (std::vector<std::string>{"", ""}));
}

} // namespace
