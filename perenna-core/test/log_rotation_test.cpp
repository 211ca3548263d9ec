/*
 * Fills log files to just around Logger::ROTATE_THRESHOLD and checks what one more message does:
 * it is appended first, and a file that has then grown past the threshold becomes P_0 while a new
 * empty file opens under the live path P. Tests prepare files on disk, initialise a logger by
 * name, log through static Logger calls, and then inspect names, sizes and lines. Logger state
 * outlives a test body, so the fixture destroys both names it uses. Later tests make the rename or
 * the reopen fail and let forked processes share one log.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using palisor::testing::readLines;

constexpr const char* kComp = Logger::DEFAULT_COMPONENT;
constexpr int64_t kThreshold = Logger::ROTATE_THRESHOLD;
// "2024/05/01 13:04:59 +0200 "
const std::string kTimeText = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} )";

std::string rotated(const std::string& path, int index)
{
    return path + "_" + std::to_string(index);
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

int64_t sizeOf(const std::string& path)
{
    return static_cast<int64_t>(std::filesystem::file_size(path));
}

// Identifies a file by its marker after renames; a missing or empty file gives an empty string,
// which matches no marker.
std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A file that starts with a marker line and is padded to `size` bytes.
void writeFile(const std::string& path, const std::string& marker, int64_t size)
{
    // The resize can only lengthen, so the marker survives a small size: "old-0" with size 10
    // becomes six bytes of marker line and four dots. The padding has no newline, so a message
    // appended later continues the line of dots.
    std::string content = marker + "\n";
    content.resize(std::max<size_t>(content.size(), size_t(size)), '.');
    std::ofstream(path, std::ios::binary) << content;
}

class LogRotationTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both names are destroyed even when a test used just one, which relies on Destroy
        // accepting a name that has no logger.
        for (const char* flag : {"rotation_a", "rotation_b"}) {
            Logger::Destroy(flag);
        }
    }

    int initialize(const std::string& path, int rotateCount, Logger::SafetyScope scope = Logger::ThreadSafe,
                   const char* flag = "rotation_a")
    {
        return Logger::Initialize(Logger::FILE_LOGGER, path, "", "", rotateCount, scope, flag);
    }

    // Bytes one "line" message takes in a log file, time text included.
    int64_t lineBytes()
    {
        // Measured rather than computed, so the threshold cases follow the logger's own layout.
        // With an empty tag that is 26 bytes of time text, 4 of "line" and a newline, 31 in total;
        // the time text has a fixed width, so a later "line" takes the same. It borrows the name
        // rotation_a, so no logger of that name may be in use by the caller.
        const std::string probe = _dir / "probe.log";
        EXPECT_EQ(initialize(probe, 50), 0);
        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "line");
        Logger::Destroy("rotation_a");
        return sizeOf(probe);
    }

    palisor::testing::TempDir _dir;
};

TEST_F(LogRotationTest, RotatesOnlyPastTheThreshold)
{
    const int64_t n = lineBytes();
    struct Case {
        int64_t existingSize;
        bool rotates;
    };
    // With n bytes per message the first case ends at exactly kThreshold and must stay; the second
    // ends at kThreshold + 1 and must rotate. The comparison is therefore strictly greater, made
    // on the size after the write.
    for (const auto& c : {Case{kThreshold - n, false}, Case{kThreshold - n + 1, true}}) {
        palisor::testing::TempDir dir;
        const std::string path = dir / "agent.log";
        writeFile(path, "existing", c.existingSize);
        ASSERT_EQ(initialize(path, 50), 0);

        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "line");

        EXPECT_EQ(exists(rotated(path, 0)), c.rotates) << c.existingSize;
        if (c.rotates) {
            // The message that crossed the limit belongs to the rotated file, so its size is the
            // old content plus n.
            EXPECT_EQ(sizeOf(rotated(path, 0)), c.existingSize + n);
            // file_size throws on a missing file, so this also shows that the live file is
            // recreated during the rotation and not at the next message.
            EXPECT_EQ(sizeOf(path), 0);
        } else {
            EXPECT_EQ(sizeOf(path), kThreshold);
        }
        Logger::Destroy("rotation_a");
    }
}

TEST_F(LogRotationTest, KeepsRotateCountFiles)
{
    struct Case {
        int rotateCount;
        std::vector<std::string> expected; // first lines of P_0, P_1, ...
    };
    // The count includes the live file. With 3, live moves to P_0 and old-0 to P_1, and the two
    // oldest are dropped; with 5 there is room for all four. With 1 or 0, live overwrites P_0, so
    // old-0 is lost while old-1 and old-2 keep their places.
    const Case cases[] = {
        {3, {"live", "old-0"}},
        {1, {"live", "old-1", "old-2"}},
        {0, {"live", "old-1", "old-2"}},
        {5, {"live", "old-0", "old-1", "old-2"}},
    };
    for (const auto& c : cases) {
        palisor::testing::TempDir dir;
        const std::string path = dir / "agent.log";
        writeFile(path, "live", kThreshold + 1);
        for (int k = 0; k < 3; ++k) {
            writeFile(rotated(path, k), "old-" + std::to_string(k), 10);
        }
        ASSERT_EQ(initialize(path, c.rotateCount), 0);

        // Despite its text this message ends up in P_0: it is appended to the oversized live file,
        // and the rotation follows.
        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "first after rotation");

        for (size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(firstLine(rotated(path, int(k))), c.expected[k]) << c.rotateCount << " P_" << k;
        }
        // Below 2 nothing is shifted: only P_0 is replaced and older files stay as they were.
        if (c.rotateCount > 1) {
            // For a count of 3 this is P_2, which held old-2 before and must be gone; for 5 it is
            // P_4.
            EXPECT_FALSE(exists(rotated(path, int(c.expected.size())))) << c.rotateCount;
        }
        EXPECT_EQ(sizeOf(path), 0);

        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "second");
        // A single line shows that the new file starts without old content and that a short
        // message causes no further rotation.
        EXPECT_EQ(readLines(path).size(), 1u);
        Logger::Destroy("rotation_a");
    }
}

TEST_F(LogRotationTest, LoggersOfDifferentNamesRotateSeparately)
{
    const std::string pathA = _dir / "a.log";
    const std::string pathB = _dir / "b.log";
    writeFile(pathA, "a", kThreshold + 1);
    writeFile(pathB, "b", 100);
    ASSERT_EQ(initialize(pathA, 50, Logger::ProcessSafe, "rotation_a"), 0);
    ASSERT_EQ(initialize(pathB, 50, Logger::ProcessSafe, "rotation_b"), 0);

    Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "to a");
    Logger::LogMsg("rotation_b", Logger::L_INFO, kComp, "to b");

    EXPECT_TRUE(exists(rotated(pathA, 0)));
    EXPECT_FALSE(exists(rotated(pathB, 0)));
    EXPECT_EQ(readLines(pathA).size(), 0u);
    // The padding of b.log ends without a newline, so the message shares its line with the dots
    // and the time text; only the tail can be compared.
    EXPECT_EQ(readLines(pathB).back().substr(readLines(pathB).back().size() - 4), "to b");

    // The ProcessSafe loggers keep a lock file beside each log. The mode of a.log is that of the
    // file the logger created on rotation; b.log is left out because writeFile created it.
    for (const auto& [path, mode] :
         {std::pair{pathA + ".lock", 0600u}, std::pair{pathB + ".lock", 0600u}, std::pair{pathA, 0640u}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

TEST_F(LogRotationTest, FailedRotationIsReportedOnceAndLoggingResumes)
{
    const std::string path = _dir / "agent.log";
    writeFile(path, "live", kThreshold + 1);
    // P_0 is a non-empty directory: it cannot be removed, and the live file cannot be renamed onto it.
    std::filesystem::create_directories(rotated(path, 0) + "/blocker");
    // A count of 1 shifts nothing. With 2 or more the directory could itself be renamed to P_1,
    // and the rotation would not fail.
    ASSERT_EQ(initialize(path, 1), 0);

    ::testing::internal::CaptureStderr();
    Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "crosses the threshold");
    Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "after the failure");
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(std::regex_search(errors, std::regex("failed to rotate log file \\[" + path + "\\]"))) << errors;
    // The file is still above the threshold when the second message arrives, yet that message must
    // add no second note.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    const auto lines = readLines(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.back().ends_with("after the failure")) << lines.back();

    // Once the obstacle is gone the next rotation succeeds.
    std::filesystem::remove_all(rotated(path, 0));
    // The message alone is longer than the threshold once its time text is added, so this write
    // crosses the limit whatever was counted after the failure.
    Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "%s", std::string(kThreshold, 'x').c_str());
    EXPECT_TRUE(std::filesystem::is_regular_file(rotated(path, 0)));
    EXPECT_EQ(sizeOf(path), 0);
}

TEST_F(LogRotationTest, LinesOfALostLogGoToStandardErrorUntilItReopens)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        // Room for the root, the live file and one more: the reopen after the rotation finds no inode.
        ASSERT_EQ(::mount("tmpfs", _dir.path().c_str(), "tmpfs", 0, "nr_inodes=3,size=4m"), 0) << std::strerror(errno);
        const std::string path = _dir / "agent.log";
        const std::string filler = _dir / "filler";
        // The log takes the second inode and the filler the third. The rename keeps the log's
        // inode in use under P_0, so creating a new live file needs a fourth. The ThreadSafe scope
        // matters here, since a lock file would upset this count.
        ASSERT_EQ(initialize(path, 2), 0);
        palisor::testing::writeFile(filler, "");

        ::testing::internal::CaptureStderr();
        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "%s", std::string(kThreshold, 'x').c_str());
        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "while lost %d", 1);
        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "while lost %d", 2);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // The whole capture has to match: one note without time text for the failed reopen, then
        // the two messages with theirs, and no repeated note.
        const std::regex expected("\\[ERROR\\] logger failed to reopen log file \\[" + path + "\\]: [^\n]*\n" +
                                  kTimeText + "while lost 1\n" + kTimeText + "while lost 2\n");
        EXPECT_TRUE(std::regex_match(errors, expected)) << errors;
        EXPECT_FALSE(exists(path));

        ASSERT_EQ(::unlink(filler.c_str()), 0);
        // No new Initialize is needed: the logger tries the path again on this message. The lines
        // that went to standard error are not written a second time, so the file holds one line.
        Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "found again");
        const auto lines = readLines(path);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("found again")) << lines[0];
    });
}

TEST_F(LogRotationTest, ForkedWritersShareOneProcessSafeLog)
{
    constexpr int kWriters = 4;
    constexpr int kLines = 3000;
    const std::string path = _dir / "shared.log";
    // The logger is set up before the fork so that the children inherit it. The count of 50 must
    // exceed the files produced, because a dropped file would lose lines and break the totals
    // below.
    ASSERT_EQ(initialize(path, 50, Logger::ProcessSafe), 0);

    const std::string padding(300, 'p');
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must not return into the test framework: _exit ends it without running
        // TearDown or destructors that belong to the parent. AfterFork comes before its first
        // message.
        if (pid == 0) {
            Logger::AfterFork("rotation_a");
            for (int i = 0; i < kLines; ++i) {
                Logger::LogMsg("rotation_a", Logger::L_INFO, kComp, "writer=%d seq=%d %s", w, i, padding.c_str());
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Oldest first: P_m ... P_0, then the live file; the rotated names have no gaps.
    int rotations = 0;
    while (exists(rotated(path, rotations))) {
        ++rotations;
    }
    ASSERT_GE(rotations, 3);
    // The loop stopped at the first missing index, so a file one further on would reveal a gap:
    // with P_0 to P_2 present, rotations is 3 and P_4 is checked.
    EXPECT_FALSE(exists(rotated(path, rotations + 1)));
    std::vector<std::string> files;
    for (int k = rotations - 1; k >= 0; --k) {
        files.push_back(rotated(path, k));
    }
    files.push_back(path);

    const std::regex shape(R"(.* writer=(\d) seq=(\d+) p{300})");
    std::vector<int> next(kWriters, 0);
    size_t longestLine = 0;
    for (const auto& file : files) {
        for (const auto& line : readLines(file)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, shape)) << file << ": " << line;
            const int w = std::stoi(match[1]);
            // Reading the files from oldest to newest must give each writer's numbers as 0, 1, 2
            // and so on; a lost, doubled or reordered line fails here. The one-digit writer group
            // limits kWriters to 10.
            ASSERT_EQ(std::stoi(match[2]), next[w]) << "writer " << w << " in " << file;
            ++next[w];
            // The added byte is the newline that readLines strips.
            longestLine = std::max(longestLine, line.size() + 1);
        }
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
    // A rotated file holds the line that crossed the threshold and nothing written after it.
    for (int k = 0; k < rotations; ++k) {
        const int64_t size = sizeOf(rotated(path, k));
        EXPECT_GT(size, kThreshold) << k;
        EXPECT_LE(size, kThreshold + int64_t(longestLine)) << k;
    }
}

} // namespace
