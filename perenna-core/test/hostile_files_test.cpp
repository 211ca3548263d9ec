/*
 * Checks that code opening files where other users can write refuses the traps planted there: the
 * side file for extended attributes, the log file and the output of two profilers. Each pass
 * plants one trap in a world-writable directory, runs the code, checks that a root-only canary in
 * a second directory kept its text and mode, and removes the trap so the next can take its name.
 * Handing files to another user needs root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "os/extended_attributes.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "profiling/call_graph_profiler.h"
#include "profiling/profiler.h"
#include "support/xattr_refusal.h"

using palisor::testing::readFile;
using palisor::testing::writeFile;

namespace {

namespace fs = std::filesystem;

// Shaped like a side file with a `tag` entry, so code that followed a link to it would find an
// attribute to return. The same text fills the other user's file, so a cut shows there as well.
constexpr const char* kCanaryText = "{\"tag\":\"c2VjcmV0\"}";

// What another user may put where root is about to open a file: `plant(path, canary)`.
struct Attack {
    std::string name;
    // The name must be free when this runs, as making a link or a FIFO fails on an existing one.
    // An ASSERT inside returns from the lambda only, and the calling test goes on.
    std::function<void(const std::string&, const std::string&)> plant;
};

// A hard link cannot cross file systems, so both temporary directories have to be on the same one.
// A FIFO tends to show as a hang and not as a failed check, because a blocking open waits for the
// other end.
std::vector<Attack> attacks()
{
    return {
        {"symbolic link to a root-only file",
         [](const std::string& path, const std::string& canary) { fs::create_symlink(canary, path); }},
        {"hard link to a root-only file",
         [](const std::string& path, const std::string& canary) { fs::create_hard_link(canary, path); }},
        {"FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
    };
}

// The attacks on an output file: those above, and a file of another user, which must not be cut.
std::vector<Attack> outputAttacks()
{
    std::vector<Attack> cases = attacks();
    cases.push_back(
        {"file of another user", [](const std::string& path, const std::string&) {
             // Written first and handed over afterwards, which leaves a regular file with one link
             // whose owner is the only thing wrong with it.
             writeFile(path, kCanaryText);
             ASSERT_EQ(::chown(path.c_str(), palisor::testing::kUnprivilegedId, palisor::testing::kUnprivilegedId), 0);
         }});
    return cases;
}

// Each attack runs in a directory the other user may write, beside a root-only canary.
class HostileFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 01777 is world-writable with the sticky bit, the usual mode of /tmp.
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        writeFile(canary, kCanaryText);
        // Set by hand, since the mode of a newly created file depends on the umask.
        ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
    }

    void expectCanaryUnchanged() const
    {
        EXPECT_EQ(readFile(canary), kCanaryText);
        // The mask drops the file type bits, so 0100600 compares as 0600. A changed mode would
        // mean that a chmod went through a link.
        struct stat st {};
        ASSERT_EQ(::stat(canary.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    palisor::testing::TempDir dir;
    palisor::testing::TempDir secrets;
    // Built from `secrets`, so it must stay declared after it: members are initialised in order of
    // declaration.
    const std::string canary = secrets / "canary.json";
};

TEST_F(HostileFilesTest, SideFileIsNeitherFollowedNorWaitedOn)
{
    // No extended attributes on this file system: they go to the side file.
    const core_test::ScopedRefusal noAttributes(core_test::Refusal{});
    const std::string data = dir / "data";
    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        writeFile(data, "backed-up data");
        ASSERT_EQ(::chmod(data.c_str(), 0600), 0);
        // The side file's name comes from the data file's: `data` gives `.orvik_data.json` in the
        // same directory.
        const std::string side = dir / ".orvik_data.json";
        attack.plant(side, canary);
        const orvik::os::ExtendedAttributesManager attributes{orvik::Path(data)};

        // Both an exception and a harmless value are accepted, for reading and for writing; what
        // counts is that neither call reaches the canary.
        try {
            EXPECT_NE(attributes.getString("tag").first, "secret") << "the canary was read through the side file";
        } catch (const orvik::exception::Exception&) {
        }
        try {
            attributes.setString("other", "value");
        } catch (const orvik::exception::Exception&) {
        }
        expectCanaryUnchanged();
        struct stat st {};
        struct stat canaryStat {};
        ASSERT_EQ(::stat(canary.c_str(), &canaryStat), 0);
        // lstat looks at the name itself, so a symbolic link left in place does not pass for a
        // regular file, and the inode check leaves out the hard link, which is the canary. What
        // remains is a side file made by the code, whose mode and text can be judged.
        if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino != canaryStat.st_ino) {
            EXPECT_EQ(st.st_mode & 0077, 0u) << "a side file of 0600 data is 0600";
            EXPECT_EQ(readFile(side).find("c2VjcmV0"), std::string::npos) << "the canary was copied";
        }
        fs::remove(side);
    }
}

TEST_F(HostileFilesTest, SideFileOfPrivateDataIsPrivate)
{
    // No extended attributes on this file system: they go to the side file.
    const core_test::ScopedRefusal noAttributes(core_test::Refusal{});
    struct Case {
        mode_t data;
        mode_t side;
    };
    // In these rows the side file gets the data's mode without write access for group and others:
    // 0640 stays 0640, while 0666 becomes 0644.
    for (const Case c : {Case{0600, 0600}, Case{0644, 0644}, Case{0640, 0640}, Case{0666, 0644}}) {
        // std::to_string writes the mode in decimal, so 0600 gives `data384` and the side file
        // `.orvik_data384.json`.
        const std::string data = dir / ("data" + std::to_string(c.data));
        writeFile(data, "x");
        ASSERT_EQ(::chmod(data.c_str(), c.data), 0);
        orvik::os::ExtendedAttributesManager(orvik::Path(data)).setString("tag", "v");
        struct stat st {};
        ASSERT_EQ(::stat((dir / (".orvik_data" + std::to_string(c.data) + ".json")).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.side) << std::oct << c.data;
    }
}

TEST_F(HostileFilesTest, LogFileIsRefusedUnlessARegularFileOfOursWithOneLink)
{
    constexpr const char* kFlag = "hostile_files_test";
    for (const Attack& attack : outputAttacks()) {
        SCOPED_TRACE(attack.name);
        const std::string log = dir / "agent.log";
        attack.plant(log, canary);
        EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log, "", "", 50, Logger::ThreadSafe, kFlag), -1);
        // Logging under a flag whose Initialize was refused must not reach the trap either, so a
        // line is sent before the canary is checked.
        Logger::LogMsg(kFlag, Logger::L_ERR, "hostile", "a line that must not land anywhere");
        Logger::Destroy(kFlag);
        expectCanaryUnchanged();
        fs::remove(log);
    }

    // The same name without a trap must be accepted; otherwise a logger that refused every file
    // would pass the loop above.
    const std::string log = dir / "agent.log";
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log, "", "", 50, Logger::ThreadSafe, kFlag), 0);
    Logger::LogMsg(kFlag, Logger::L_ERR, "hostile", "a line of ours");
    Logger::Destroy(kFlag);
    EXPECT_NE(readFile(log).find("a line of ours"), std::string::npos);
}

// A profiler run by root writes where it is told: a trap there is refused, not waited on or cut.
TEST_F(HostileFilesTest, ProfilerOutputIsRefusedUnlessARegularFileOfOursWithOneLink)
{
    const std::function<void(const std::string&)> writers[] = {
        [](const std::string& path) { orvik::profiling::CallGraphProfiler(true).dumpHtml(orvik::Path(path)); },
        [](const std::string& path) { orvik::profiling::Instrumentor::Get().beginSession(path); },
    };
    for (const auto& write : writers) {
        for (const Attack& attack : outputAttacks()) {
            SCOPED_TRACE(attack.name);
            const std::string output = dir / "profile.out";
            attack.plant(output, canary);
            EXPECT_THROW(write(output), orvik::exception::Exception);
            expectCanaryUnchanged();
            struct stat st {};
            // Of the traps, only the other user's file is regular with one link: the symbolic link
            // and the FIFO are not regular under lstat, and the hard link shares its inode with
            // the canary.
            if (::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
                EXPECT_EQ(readFile(output), kCanaryText) << "another user's file was cut";
            }
            fs::remove(output);
        }
        write(dir / "profile.out");
        // For the second writer the session is still open here, so beginSession itself must
        // already have brought some text to the file.
        EXPECT_FALSE(readFile(dir / "profile.out").empty());
        fs::remove(dir / "profile.out");
    }
    // The session belongs to the object Get() returns and not to this test, so it is ended before
    // the temporary directory goes away.
    orvik::profiling::Instrumentor::Get().endSession();
}

} // namespace
