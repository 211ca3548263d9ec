/*
 * Checks the Utility helpers and RandomGenerator: text splitting, platform names, file copies,
 * directory creation, key pins, sleeps and random names. The file cases work on real files, each
 * in its own temporary directory, and read contents and modes back from the file system. The
 * expected key pin is computed step by step with the openssl command, so the helper is not
 * compared with itself. Logging and sleeping are observed through a captured log and a recording
 * hook.
 */
#include "perenna-client/utility.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/random_generator.h"

using palisor::testing::readFile;
using palisor::testing::TempDir;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the setuid, setgid and sticky bits: 0100600 becomes 0600. A failed lstat
// is recorded as a test failure and gives 0.
mode_t modeOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

void writeText(const std::string& path, const std::string& text)
{
    palisor::testing::writeFile(path, text);
}

} // namespace

TEST(UtilityTest, SplitAndReplaceFirst)
{
    // Empty pieces are dropped: the commas cut this text into six pieces, three of them empty, and
    // three remain.
    EXPECT_EQ(Utility::split(",a,,b,c,", ","), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Utility::split("a;;b", ";"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Utility::split("", ","), std::vector<std::string>{});
    EXPECT_EQ(Utility::split("abc", ","), std::vector<std::string>{"abc"});

    std::string out;
    EXPECT_EQ(Utility::replaceFirst("x-a-a", "a", "b", out), 0);
    EXPECT_EQ(out, "x-b-a") << "only the first occurrence";
    // Without a match the result is -1, yet out still receives the input: it held "x-b-a" before
    // the call and holds "x-a" after it.
    EXPECT_EQ(Utility::replaceFirst("x-a", "q", "b", out), -1);
    EXPECT_EQ(out, "x-a");
    EXPECT_EQ(Utility::toNotifyUrl("https://m.example/notify"), "https://m.example/notify");
    EXPECT_EQ(Utility::getRootPath(), "/");
}

TEST(UtilityTest, PlatformTypes)
{
    palisor::testing::CapturedLog<Logger> log;
    // Matching ignores letter case, and Windows is preferred when a name fits two systems:
    // "windows on linux" must give kPlatformWindows.
    const struct {
        const char* name;
        int type;
    } cases[] = {
        {"Ubuntu 22.04.3 LTS", Utility::kPlatformLinux},
        {"CentOS Linux 7", Utility::kPlatformLinux},
        {"Red Hat Enterprise Linux", Utility::kPlatformLinux},
        {"Oracle Linux Server 8", Utility::kPlatformLinux},
        {"SUSE", Utility::kPlatformLinux},
        {"Mac OS X 10.15", Utility::kPlatformMac},
        {"macOS 14", Utility::kPlatformMac},
        {"Windows Server 2019", Utility::kPlatformWindows},
        {"windows on linux", Utility::kPlatformWindows},
        {"FreeBSD 14", Utility::kPlatformNone},
        {"", Utility::kPlatformNone},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(Utility::getPlatformType(entry.name), entry.type) << entry.name;
    }
    EXPECT_TRUE(log.contains("Not found PlatformType: FreeBSD 14"));
    EXPECT_EQ(log.text().find("Not found PlatformType: \n"), std::string::npos) << "an empty name is not logged";
}

TEST(UtilityTest, HostName)
{
    const std::string name = Utility::getSystemName();
    EXPECT_FALSE(name.empty());
    const std::string host = Utility::getHostName();
    EXPECT_FALSE(host.empty());
    // The system name must contain the host name as getHostName() returns it, so the two helpers
    // have to agree.
    EXPECT_NE(name.find(host), std::string::npos);
    // A blank or line end left at either edge, as command or file output often has, would be found
    // in this set and fail the check.
    EXPECT_EQ(std::string(" \t\r\n").find(host.front()), std::string::npos);
    EXPECT_EQ(std::string(" \t\r\n").find(host.back()), std::string::npos);
}

TEST(UtilityTest, CopyFile)
{
    TempDir dir;
    writeText(dir / "empty", "");
    EXPECT_EQ(Utility::copyFile(dir / "empty", dir / "empty.copy", 0644), 0);
    EXPECT_EQ(readFile(dir / "empty.copy"), "");
    // The call asks for 0644 and the copy still gets 0600, so the mode argument does not open it
    // to other users.
    EXPECT_EQ(modeOf(dir / "empty.copy"), 0600u) << "the copies hold credentials";

    // The extra 17 bytes make the size, 3145745, no multiple of a usual block size, so a copy that
    // mishandles a short last block would differ.
    const std::string content(3 * 1024 * 1024 + 17, 'c');
    writeText(dir / "db", content);
    // The old copy is longer than the source, so a missing truncation would leave about 2 MiB of
    // 'o' behind.
    writeText(dir / "db.copy", std::string(5 * 1024 * 1024, 'o'));
    EXPECT_EQ(Utility::copyFile(dir / "db", dir / "db.copy", 0644), 0);
    EXPECT_EQ(readFile(dir / "db.copy"), content) << "the old content is truncated";

    writeText(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(Utility::copyFile(dir / "db", dir / "link", 0644), -1) << "never written through a link";
    EXPECT_EQ(readFile(dir / "victim"), "keep");
    EXPECT_EQ(Utility::copyFile(dir / "missing", dir / "x", 0644), -1);
}

TEST(UtilityTest, CopyFileOntoAFullFileSystemGivesMinusTwo)
{
    TempDir dir;
    palisor::testing::runInPrivateMounts({dir.path()}, [&] {
        ASSERT_EQ(::mkdir((dir / "small").c_str(), 0700), 0);
        // The 1 MiB source lies outside this 64 KiB file system, so only writing the copy can run
        // out of space. That case has its own result, -2, apart from the -1 for a link or a
        // missing source.
        ASSERT_EQ(::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=64k"), 0);
        writeText(dir / "big", std::string(1024 * 1024, 'b'));
        EXPECT_EQ(Utility::copyFile(dir / "big", dir / "small/copy", 0644), -2);
    });
}

TEST(UtilityTest, CreateDirectoriesSetsEachMode)
{
    TempDir dir;
    EXPECT_EQ(Utility::createDirectories("", 0700), 0);
    EXPECT_EQ(Utility::createDirectories(dir / "a/b/c", 0710), 0);
    // The parents made on the way get the requested mode too, not just the last directory.
    EXPECT_EQ(modeOf(dir / "a"), 0710u);
    EXPECT_EQ(modeOf(dir / "a/b/c"), 0710u);
    EXPECT_EQ(Utility::createDirectories(dir / "a/b/c", 0700), 0) << "existing directories are fine";
    writeText(dir / "file", "x");
    // A regular file in the middle of the path cannot be passed through, so this fails where an
    // existing directory would not.
    EXPECT_EQ(Utility::createDirectories(dir / "file/sub", 0700), -1);
}

TEST(UtilityTest, RemoveFolderAndRenameToOld)
{
    TempDir dir;
    ASSERT_EQ(Utility::createDirectories(dir / "tree/inner", 0755), 0);
    writeText(dir / "tree/inner/f", "x");
    EXPECT_EQ(Utility::removeFolder(dir / "tree"), 0);
    EXPECT_NE(::access((dir / "tree").c_str(), F_OK), 0);

    writeText(dir / "log", "current");
    writeText(dir / "log.old_0", "0");
    // A check that follows links would take this name for free, and the rename would then replace
    // the link. With 0 and 1 both taken, the next free number is 2.
    ASSERT_EQ(::symlink("nowhere", (dir / "log.old_1").c_str()), 0) << "a dangling link takes its name too";
    EXPECT_EQ(Utility::renameToOld(dir / "log"), 0);
    EXPECT_EQ(readFile(dir / "log.old_2"), "current");
    EXPECT_EQ(Utility::renameToOld(dir / "log"), -1) << "nothing left to rename";
}

// The pin is the base64 text of the SHA-256 digest of the public key in DER form; the commands
// below build it in that order.
TEST(UtilityTest, PublicKeyPin)
{
    TempDir dir;
    palisor::testing::runChecked(
        {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir / "ec.key"});
    palisor::testing::runChecked({"openssl", "pkey", "-in", dir / "ec.key", "-pubout", "-out", dir / "ec.pub"});
    palisor::testing::runChecked(
        {"openssl", "pkey", "-pubin", "-in", dir / "ec.pub", "-outform", "DER", "-out", dir / "ec.der"});
    palisor::testing::runChecked({"openssl", "dgst", "-sha256", "-binary", "-out", dir / "ec.sha", dir / "ec.der"});
    std::string expected = palisor::testing::runChecked({"openssl", "base64", "-A", "-in", dir / "ec.sha"});
    // Line ends in the command's output are not part of the pin.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
    }
    const std::string pin = Utility::getPublicKeyPin(readFile(dir / "ec.pub"));
    // A digest of 32 bytes takes 11 groups of three, the last one padded, and each group gives 4
    // characters: 44.
    EXPECT_EQ(pin.size(), 44u);
    EXPECT_EQ(pin, expected);

    // A well-formed RSA key shows that the refusal depends on the kind of key and not on a parsing
    // failure.
    palisor::testing::runChecked(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir / "rsa.key"});
    palisor::testing::runChecked({"openssl", "pkey", "-in", dir / "rsa.key", "-pubout", "-out", dir / "rsa.pub"});
    EXPECT_EQ(Utility::getPublicKeyPin(readFile(dir / "rsa.pub")), "") << "only elliptic-curve keys are pinned";
    EXPECT_EQ(Utility::getPublicKeyPin("not a key"), "");
}

TEST(UtilityTest, SleepGoesThroughTheHook)
{
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    Utility::sleepMilliseconds(1000);
    Utility::sleepMilliseconds(500);
    // The hook receives microseconds, so 1000 ms must arrive as 1000000.
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 500000}));
}

TEST(UtilityTest, RandomIdsAndNames)
{
    // These are 64 characters, 6 bits each, so an id of 8 characters carries 48 bits.
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = RandomGenerator::getInstance().randomId();
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
        seen.insert(id);
    }
    // 200 draws form 19900 pairs, which puts the chance of a repeat near 7 in 100 billion.
    EXPECT_EQ(seen.size(), 200u) << "48 random bits do not repeat in 200 draws";
    const std::string name = RandomGenerator::getInstance().randomName("upload");
    EXPECT_EQ(name.rfind("upload-", 0), 0u);
    // "upload-" has 7 characters and the random id adds 8.
    EXPECT_EQ(name.size(), 15u);
}
