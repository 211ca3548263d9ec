/*
 * Tests Logger and its helpers by writing lines and reading them back from the log file or from
 * captured standard error. Loggers are told apart by name, and each name has its own target,
 * levels for components and rotation count; the AB_LOG macros are checked through the one called
 * DEFAULT. This state belongs to the process, so a test normally sets up its logger first with
 * initFile, and the fixture destroys the loggers after each test. The test that redirects standard
 * error does so in a forked child.
 */
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using agentbackuputils::Logger;
using palisor::testing::readFile;
using palisor::testing::readLines;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

class LoggerTest : public testing::Test {
protected:
    // Runs before dir is removed. Without it, a later test could find a logger still tied to the
    // old path, or put the trace tag of an earlier test into its lines.
    void TearDown() override
    {
        Logger::Destroy();
        ::unsetenv(agentbackuputils::logTraceEnv);
    }

    // Sets up a file logger called name on logPath and returns the result of Initialize, 0 on
    // success. levels is the text of a level file with one "component=level" on each line; if it
    // is empty, no file is written and the level path stays empty.
    int initFile(const std::string& name, int rotate = 50, const std::string& levels = "")
    {
        std::string levelPath;
        if (!levels.empty()) {
            levelPath = dir / "service.debug";
            writeFile(levelPath, levels);
        }
        return Logger::Initialize(Logger::FILE_LOGGER, logPath, levelPath, "", rotate, Logger::ThreadSafe, name);
    }

    TempDir dir;
    // Built from dir, which therefore has to stay declared before it.
    const std::string logPath = dir / "snapshot_log.txt";
    // Regular expression for the start of a line: date, time to the second and offset from UTC,
    // with the space that follows them.
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} )";
};

} // namespace

// A name that was never passed to Initialize still logs, to standard error and up to the info
// level. The match covers the whole output, so it also proves that the debug line was dropped.
TEST_F(LoggerTest, LoggerNeverSetUpWritesInfoAndBelowToStandardError)
{
    testing::internal::CaptureStderr();
    Logger::LogMsg("never-set-up", Logger::L_INFO, "default_component", "hello %d", 1);
    Logger::LogMsg("never-set-up", Logger::L_DEBUG, "default_component", "hidden");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "hello 1\n"))) << out;
}

// The braces stay empty until setLogTrace is called; after that, lines carry both parts joined by
// a comma.
TEST_F(LoggerTest, LinesCarryTheCommonPrefixAndTraceTag)
{
    ASSERT_EQ(initFile("DEFAULT"), 0);
    AB_LOG_INFO("default_component", "plain %s", "line");
    agentbackuputils::setLogTrace("acct", "t-1");
    EXPECT_EQ(agentbackuputils::getLogTrace(), "acct,t-1");
    AB_LOG_ERR("default_component", "traced\n");
    AB_LOG_WARNING("default_component", "no args");

    const auto got = readLines(logPath);
    ASSERT_EQ(got.size(), 3u) << readFile(logPath);
    // The process id is known and matched exactly, the second number only as digits.
    const std::string ids = "\\(" + std::to_string(::getpid()) + ",\\d+\\)";
    EXPECT_TRUE(std::regex_match(
        got[0], std::regex(stamp + R"(\[INFO\]\[logger_test\.cpp:\d+\])" + ids + R"(\{\} plain line)")))
        << got[0];
    EXPECT_TRUE(std::regex_match(
        got[1], std::regex(stamp + R"(\[ERROR\]\[logger_test\.cpp:\d+\])" + ids + R"(\{acct,t-1\} traced)")))
        << got[1];
    EXPECT_TRUE(std::regex_match(got[2], std::regex(stamp + R"(\[WARNIN\].*\{acct,t-1\} no args)"))) << got[2];
    // A format that already ends in a line break gets no second one.
    EXPECT_EQ(readFile(logPath).find("\n\n"), std::string::npos);

    struct stat st = {};
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A lower number is more severe, and a line is written if its number is not above that of its
// component. With quiet at 3, L_ERR (3) passes and L_WARNING (4) does not.
TEST_F(LoggerTest, LevelsPerComponentFromTheLevelFile)
{
    // Spaces around the equals sign and quotes around the number are accepted. A value that is no
    // number counts as 0, which lets only L_EMERG through, and a component not listed gets level
    // 6.
    ASSERT_EQ(initFile("lv", 50, "default_component=7\nquiet = 3\nnoisy=\"7\"\nword=abc\n"), 0);
    struct Case {
        const char* component;
        Logger::Level level;
        bool written;
    };
    const Case cases[] = {
        {"default_component", Logger::L_DEBUG, true},
        {"quiet", Logger::L_WARNING, false},
        {"quiet", Logger::L_ERR, true},
        {"quiet", Logger::L_CRIT, true},
        {"noisy", Logger::L_DEBUG, true},
        {"unlisted", Logger::L_DEBUG, false},
        {"unlisted", Logger::L_INFO, true},
        {"word", Logger::L_EMERG, true},
        {"word", Logger::L_ALERT, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Logger::IsNeedToLog(c.level, c.component, "lv"), c.written) << c.component << " " << c.level;
        // Called for refused levels too, so that the filter inside LogMsg is checked against the
        // answer of IsNeedToLog.
        Logger::LogMsg("lv", c.level, c.component, "%s at %d", c.component, static_cast<int>(c.level));
    }
    const std::string text = readFile(logPath);
    for (const auto& c : cases) {
        // Component and level together are unique in the table, as in "quiet at 3", so a hit
        // belongs to exactly one case.
        const std::string line = std::string(c.component) + " at " + std::to_string(c.level) + "\n";
        EXPECT_EQ(text.find(line) != std::string::npos, c.written) << line;
    }
    EXPECT_EQ(Logger::GetCompLevel("lv", "unlisted"), 6);
    EXPECT_EQ(Logger::GetCompLevel("lv", "word"), 0);

    // Changes the level of a running logger, with no new Initialize.
    Logger::SetCompLevel("lv", "quiet", Logger::L_DEBUG);
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::L_DEBUG, "quiet", "lv"));
}

TEST_F(LoggerTest, DebugLinesCarryMilliseconds)
{
    ASSERT_EQ(initFile("dbg"), 0);
    Logger::LogMsg("dbg", Logger::L_DEBUG, "default_component", "dropped");
    Logger::SetCompLevel("dbg", "default_component", Logger::L_DEBUG);
    Logger::LogMsg("dbg", Logger::L_DEBUG, "default_component", "shown");
    Logger::LogMsg("dbg", Logger::L_INFO, "default_component", "info");
    const auto got = readLines(logPath);
    // The first debug line came before the level was raised, so two of the three lines remain.
    ASSERT_EQ(got.size(), 2u);
    // Milliseconds follow a colon and are not padded: 7 ms appear as ":7" and not as ":007". Info
    // lines of the same logger have none.
    EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + R"(:(0|[1-9]\d{0,2}) shown)"))) << got[0];
    EXPECT_TRUE(std::regex_match(got[1], std::regex(stamp + "info"))) << got[1];
}

TEST_F(LoggerTest, LogThatCannotBeOpenedSendsItsLinesToStandardError)
{
    // Two ways to fail: no path at all, and a path in a directory that does not exist.
    for (const std::string& path : {std::string(), dir / "no/dir/log"}) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        // Returns -1, yet the logger stays usable with its prefix and its levels; only the target
        // changes to standard error.
        EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, path, "", "tag:", 50, Logger::ThreadSafe, "bad"), -1);
        const std::string note = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(note, std::regex("\\[ERROR\\] logger cannot open log file \\[" + path +
                                                      "\\]: [^\n]+, writing to standard error\n")))
            << note;
        EXPECT_TRUE(Logger::IsNeedToLog(Logger::L_ERR, "default_component", "bad"));
        EXPECT_FALSE(Logger::IsNeedToLog(Logger::L_DEBUG, "default_component", "bad"));
        // The first capture has already taken the note from Initialize, so this one holds nothing
        // but the log line.
        testing::internal::CaptureStderr();
        Logger::LogMsg("bad", Logger::L_ERR, "default_component", "told %d", 1);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "tag:told 1\n"))) << out;
    }
    // Opening the log must not create missing directories.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
    // A later successful set-up brings the file back.
    ASSERT_EQ(initFile("bad"), 0);
    Logger::LogMsg("bad", Logger::L_ERR, "default_component", "kept");
    EXPECT_NE(readFile(logPath).find("kept\n"), std::string::npos);
}

TEST_F(LoggerTest, StandardStreamLoggersUseTheirStream)
{
    // A log path is passed here as well, to show that a standard error logger does not create the
    // file.
    ASSERT_EQ(Logger::Initialize(Logger::STDERR_LOGGER, logPath, "", "tag:", 50, Logger::ThreadSafe, "err"), 0);
    testing::internal::CaptureStderr();
    Logger::LogMsg("err", Logger::L_WARNING, "default_component", "to %s", "stderr");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "tag:to stderr\n"))) << out;
    EXPECT_FALSE(std::filesystem::exists(logPath));
}

// The size is checked after writing: the line that crosses the limit still goes into the old file,
// which is then renamed with the suffix _0, and the next line starts a new file.
TEST_F(LoggerTest, FullFileRotatesAfterTheFirstLine)
{
    writeFile(logPath, "");
    // Extends the empty file to exactly 1 MiB without writing the data. At this size the file is
    // not rotated yet; the next line takes it over the limit.
    ASSERT_EQ(::truncate(logPath.c_str(), 1048576), 0);
    ASSERT_EQ(initFile("DEFAULT"), 0);
    AB_LOG_INFO("default_component", "crosses the limit");
    AB_LOG_INFO("default_component", "first of the new file");
    const std::string rotated = readFile(logPath + "_0");
    EXPECT_EQ(rotated.size() > 1048576 && rotated.ends_with("crosses the limit\n"), true);
    const auto current = readLines(logPath);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with("first of the new file"));
}

TEST_F(LoggerTest, RotationKeepsOneFileFewerThanTheCount)
{
    constexpr int kRotations = 55;
    // Each round fills the file anew and forces one rotation with a single line.
    for (int i = 0; i < kRotations; ++i) {
        writeFile(logPath, "");
        ASSERT_EQ(::truncate(logPath.c_str(), 1048576), 0);
        ASSERT_EQ(initFile("DEFAULT", 50), 0);
        Logger::LogMsg(Logger::L_INFO, "default_component", "marker %d", i);
    }
    // _0 is the newest file and higher numbers are older. After 55 rotations, _0 ends with marker
    // 54 and _48 with marker 6; markers 0 to 5 are gone.
    for (int i = 0; i < 49; ++i) {
        const std::string name = logPath + "_" + std::to_string(i);
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        EXPECT_TRUE(readFile(name).ends_with("marker " + std::to_string(kRotations - 1 - i) + "\n")) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(logPath + "_49"));
    // The last marker was moved away together with its file, so the current log is empty.
    EXPECT_EQ(std::filesystem::file_size(logPath), 0u);
}

TEST_F(LoggerTest, GrowingFileRotatesWithTheConfiguredCount)
{
    ASSERT_EQ(initFile("DEFAULT", 3), 0);
    // Ten lines of 102400 characters and their short prefixes stay below 1048576 bytes; eleven
    // come to more than 1126400.
    const std::string chunk(100 * 1024, 'x');
    for (int i = 0; i < 35; ++i) {
        Logger::LogMsg(Logger::L_INFO, "default_component", "%02d %s", i, chunk.c_str());
    }
    // Each file takes eleven lines (the eleventh crosses 1 MiB); count 3 keeps two rotated files.
    // Three rotations: lines 0-10, 11-21 and 22-32; the oldest file is gone.
    EXPECT_EQ(readFile(logPath + "_1").find(" 10 x"), std::string::npos);
    // The space and the x around the number tie the match to the line index, so digits in a time
    // stamp cannot match.
    EXPECT_NE(readFile(logPath + "_1").find(" 21 x"), std::string::npos);
    EXPECT_NE(readFile(logPath + "_0").find(" 32 x"), std::string::npos);
    // A message of 100 KiB has to arrive whole, not cut to a buffer size.
    EXPECT_TRUE(readFile(logPath + "_0").ends_with(chunk + "\n"));
    EXPECT_FALSE(std::filesystem::exists(logPath + "_2"));
    EXPECT_EQ(readLines(logPath).size(), 2u);
}

TEST_F(LoggerTest, ExceptionIsWrittenAsSeveralLines)
{
    ASSERT_EQ(initFile("DEFAULT"), 0);
    const agentbackuputils::exception::InvalidArgument e("Not defined action: [%s]", "nope");
    // 12, 77 and 88 are sample values that have to come back unchanged, as main.cpp:12(77,88).
    Logger::LogException(Logger::L_ERR, "default_component", "[ERROR]", "main.cpp", 12, 77, 88, e, "DEFAULT");
    const auto got = readLines(logPath);
    // One line names the class, one gives code and message, and one follows for each entry of the
    // backtrace.
    ASSERT_EQ(got.size(), 2 + e.getBacktrace().size());
    EXPECT_TRUE(
        got[0].ends_with("========== Exception Class [agentbackuputils::exception::InvalidArgument] =========="));
    EXPECT_TRUE(got[1].ends_with("[ERROR] main.cpp:12(77,88){} Code: [0] What: [Not defined action: [nope]]"))
        << got[1];
    EXPECT_TRUE(got[2].ends_with("main.cpp(77,88){} " + e.getBacktrace()[0])) << got[2];
}

TEST_F(LoggerTest, StandardErrorCanBeRedirectedIntoTheLog)
{
    // The redirection changes standard error for the whole process, so it is done in a child; the
    // parent only reads the log afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = initFile("DEFAULT") == 0 && Logger::redirectStdErrlog() == 0;
        std::fputs("from stderr\n", stderr);
        std::fflush(stderr);
        AB_LOG_INFO("default_component", "after");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto got = readLines(logPath);
    ASSERT_EQ(got.size(), 2u);
    // Text written to standard error lands in the file as it is, without a time stamp.
    EXPECT_EQ(got[0], "from stderr");
    EXPECT_TRUE(got[1].ends_with("after"));

    // A syslog logger has no file that standard error could be sent to, so the redirection has to
    // fail.
    ASSERT_EQ(Logger::Initialize(Logger::SYSLOG_LOGGER, "", "", "", 50, Logger::NonSafe, "DEFAULT"), 0);
    EXPECT_EQ(Logger::redirectStdErrlog(), -1);
}

TEST_F(LoggerTest, PrintToFilePointerIsUnfiltered)
{
    ASSERT_EQ(initFile("p"), 0);
    // The size of a missing file is 0, and the failed stat is logged with the text and number of
    // errno. That is the first of the two lines read back.
    EXPECT_EQ(Logger::GetFileSize(dir / "missing", "p"), 0);
    const int written = Logger::PrintToFilePointer(std::string("p"), "raw %d\n", 5);
    const auto got = readLines(logPath);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + "stat\\(.*missing\\): No such file or directory \\(2\\)")))
        << got[0];
    EXPECT_TRUE(std::regex_match(got[1], std::regex(stamp + "raw 5"))) << got[1];
    // The result counts the time stamp and the line break as well; readLines strips the break,
    // hence the + 1.
    EXPECT_EQ(written, static_cast<int>(got[1].size() + 1));
}

TEST_F(LoggerTest, HelpersForLineEndsAndEnvironment)
{
    // A line break is added only where the text does not end in one, so an empty text becomes a
    // single break.
    EXPECT_EQ(agentbackuputils::newLine("a"), "a\n");
    EXPECT_EQ(agentbackuputils::newLine("a\n"), "a\n");
    EXPECT_EQ(agentbackuputils::newLine(""), "\n");
    EXPECT_EQ(agentbackuputils::getLogTrace(), "");
    EXPECT_EQ(agentbackuputils::process::getEnv("ABU_TEST_UNSET_VAR", "fallback"), "fallback");
    // Changes the environment of the whole process, so the variable is removed again before the
    // test ends.
    EXPECT_TRUE(agentbackuputils::process::setEnv("ABU_TEST_UNSET_VAR", "v"));
    EXPECT_EQ(agentbackuputils::process::getEnv("ABU_TEST_UNSET_VAR", "fallback"), "v");
    ::unsetenv("ABU_TEST_UNSET_VAR");
    // Gives the part after the last slash, or the whole text if there is none.
    EXPECT_STREQ(agentbackuputils::logBaseName("a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(agentbackuputils::logBaseName("c.cpp"), "c.cpp");
}
