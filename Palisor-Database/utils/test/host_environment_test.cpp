/*
 * Checks the helpers that read or change the state of the host: process identity, file ownership,
 * Oracle's pointer files, mounts and the ASM tool. Changes to /etc, /usr/sbin and the mount table
 * are made inside lambdas passed to the isolation helpers, so setup and checks for them must stay
 * in the same lambda. File tests compare FileState snapshots taken before and after a call, which
 * shows a change of content, owner, group or mode at once. Several tests change owners and
 * therefore need the rights to do so.
 */
#include <kst-utils/platform/linux/utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/environment.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// These ids are repeated as text in addOracleAccount and must change together with it.
constexpr uid_t kOracleUid = 54321;
constexpr gid_t kOinstallGid = 54321;
constexpr gid_t kDbaGid = 54322;
// Serves as uid and as gid; the tests expect the host to name them nobody and nogroup.
constexpr uid_t kNobody = 65534;

void appendLine(const std::string& path, const std::string& line)
{
    // Append mode keeps the accounts that are already in the file.
    std::ofstream(path, std::ios::app) << line << "\n";
}

// The oracle account and its groups, in the namespace's own /etc.
void addOracleAccount()
{
    // oinstall is the primary group through the gid field, while dba reaches the account only
    // through its member list. A correct switch has to pick up both.
    appendLine("/etc/passwd", "oracle:x:54321:54321::/home/oracle:/bin/sh");
    appendLine("/etc/group", "oinstall:x:54321:");
    appendLine("/etc/group", "dba:x:54322:oracle");
}

struct FileState {
    std::string content;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    // The defaulted comparison covers all four fields, so one EXPECT_EQ detects a change in any of
    // them.
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path)
{
    // stat follows links, so a test that cares whether the path is a link checks that separately.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type: 0100640 becomes 0640.
    return {readFile(path), st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

} // namespace

TEST(HostEnvironment, ChangeProcessUserDropsEveryPrivilege)
{
    palisor::testing::runInPrivateOverlays({"/etc"}, [] {
        addOracleAccount();
        // Runs first, so the group check below also covers whatever groups this call leaves on the
        // process.
        KSTUtils::SetRootGroups();
        KSTUtils::changeProcessUser("oracle");
        // Real, effective and saved ids are all compared, because a saved id of 0 would let the
        // process become root again.
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        ASSERT_EQ(::getresuid(&ruid, &euid, &suid), 0);
        ASSERT_EQ(::getresgid(&rgid, &egid, &sgid), 0);
        EXPECT_EQ(std::vector<uid_t>({ruid, euid, suid}), std::vector<uid_t>(3, kOracleUid));
        EXPECT_EQ(std::vector<gid_t>({rgid, egid, sgid}), std::vector<gid_t>(3, kOinstallGid));
        // The first getgroups call only returns the count; the second fills the list.
        std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
        groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
        // Sorted because the kernel's order is not part of the expectation.
        std::sort(groups.begin(), groups.end());
        EXPECT_EQ(groups, (std::vector<gid_t>{kOinstallGid, kDbaGid})) << "none of root's groups stays";
        EXPECT_NE(::setuid(0), 0);
    });
    // A new overlay does not contain the account added above, so the lookup fails as long as the
    // host has no oracle user.
    palisor::testing::runInPrivateOverlays({"/etc"}, [] {
        EXPECT_THROW(KSTUtils::changeProcessUser("oracle"), ex::InternalError) << "no such account here";
    });
}

TEST(HostEnvironment, FileMetaRoundTrip)
{
    TempDir dir;
    const std::string file = dir / "pfile";
    writeFile(file, "x");
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The last field is the whole st_mode in decimal: 0100640 is 32768 for a regular file plus 416
    // for 0640, which makes 33184.
    EXPECT_EQ(KSTUtils::getFileMeta(file), "nobody:nogroup:33184");
    EXPECT_EQ(KSTUtils::getFileMeta(dir / "missing"), "");

    const std::string other = dir / "other";
    writeFile(other, "y");
    // Fields after the third are ignored, while fewer than three are an InvalidArgument.
    KSTUtils::setFileMeta(other, "nobody:nogroup:33184:ignored");
    EXPECT_EQ(stateOf(other), (FileState{"y", kNobody, kNobody, 0640}));
    EXPECT_THROW(KSTUtils::setFileMeta(other, "nobody:nogroup"), ex::InvalidArgument);
    // The text is well formed here, but the name has no account, which gives a different
    // exception.
    EXPECT_THROW(KSTUtils::setFileMeta(other, "no-such-user:nogroup:33184"), ex::InternalError);

    // No account is expected to have this uid, so the name before the first colon is empty. The
    // rfind from position 0 tests for a prefix.
    ASSERT_EQ(::chown(file.c_str(), 4242424, 0), 0);
    EXPECT_EQ(KSTUtils::getFileMeta(file).rfind(":root:33184"), 0u) << "an owner without a name is empty";
}

TEST(HostEnvironment, OwnershipChangesNeverFollowAPlantedLink)
{
    TempDir dir;
    const std::string victim = dir / "victim";
    writeFile(victim, "root's file");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const FileState before = stateOf(victim);
    const std::string planted = dir / "planted";
    fs::create_symlink(victim, planted);

    try {
        // 33279 is 0100777, so following the link would show in the victim's mode as well as in
        // its owner.
        KSTUtils::setFileMeta(planted, "nobody:nogroup:33279");
        ADD_FAILURE() << "a link must be refused";
    } catch (const ex::InternalError& e) {
        // Only the start is compared, since the rest carries the system's error text.
        EXPECT_EQ(std::string(e.what()).rfind("failed to chown, [nobody:nogroup:33279], error: [", 0), 0u) << e.what();
    }
    EXPECT_EQ(stateOf(victim), before);

    fs::create_directory(dir / "home");
    // modifyOracleFileMeta takes owner and group from the ORACLE_HOME directory, so this makes
    // nobody the expected owner below.
    ASSERT_EQ(::chown((dir / "home").c_str(), kNobody, kNobody), 0);
    {
        palisor::testing::ScopedEnv home("ORACLE_HOME", dir / "home");
        EXPECT_THROW(KSTUtils::modifyOracleFileMeta(planted), ex::InternalError);
        EXPECT_EQ(stateOf(victim), before);
        const std::string restored = dir / "restored";
        writeFile(restored, "data");
        KSTUtils::modifyOracleFileMeta(restored);
        // The mode is set to 0750 whatever it was before.
        EXPECT_EQ(stateOf(restored), (FileState{"data", kNobody, kNobody, 0750}));
    }
    {
        palisor::testing::ScopedEnv home("ORACLE_HOME", std::nullopt);
        // An ASM name is no file on disk, so it is skipped before ORACLE_HOME is needed. An
        // ordinary path without the variable throws.
        EXPECT_NO_THROW(KSTUtils::modifyOracleFileMeta("+DATA/ORCL/DATAFILE/system.256.1"));
        EXPECT_THROW(KSTUtils::modifyOracleFileMeta(dir / "restored"), ex::InvalidArgument);
    }

    const std::string source = dir / "source";
    writeFile(source, "password file");
    ASSERT_EQ(::chown(source.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    // The copy takes the link's place as a regular file, with the owner, group and mode of the
    // source.
    KSTUtils::copy_file_with_preserve(source, planted);
    EXPECT_EQ(stateOf(victim), before);
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(stateOf(planted), (FileState{"password file", kNobody, kNobody, 0640}));
}

TEST(HostEnvironment, InventoryPointerAndPasswordFile)
{
    TempDir dir;
    EXPECT_EQ(KSTUtils::getInventoryPrefix(""), "");
    writeFile(dir / "oraInst.loc", "inventory_loc=/u01/app/oraInventory\ninst_group=oinstall\n");
    // The prefix ends in a slash that the file does not contain, so callers can append to it
    // directly.
    EXPECT_EQ(KSTUtils::getInventoryPrefix(dir / "oraInst.loc"), "/u01/app/oraInventory/");
    writeFile(dir / "other.loc", "inst_group=oinstall\n");
    // A file without an inventory_loc line gives the same empty result as a missing one.
    EXPECT_EQ(KSTUtils::getInventoryPrefix(dir / "other.loc"), "");
    EXPECT_EQ(KSTUtils::getInventoryPrefix(dir / "missing"), "");
    palisor::testing::runInPrivateOverlays({"/etc"}, [] {
        writeFile("/etc/oraInst.loc", "inventory_loc=/opt/inv\n");
        EXPECT_EQ(KSTUtils::getInventoryPrefix("/etc/oraInst.loc"), "/opt/inv/");
    });

    // The path is the home, "/dbs/orapw" and the SID put together.
    palisor::testing::runInEnvironment(
        {}, {{"ORACLE_HOME", "/u01/app/oracle/product/19c"}, {"ORACLE_SID", "orcl"}},
        [] { EXPECT_EQ(KSTUtils::getPWDFilePath(), "/u01/app/oracle/product/19c/dbs/orapworcl"); });
    // With both variables unset the result is a relative path, not an error.
    palisor::testing::runInEnvironment({"ORACLE_HOME", "ORACLE_SID"}, {},
                                       [] { EXPECT_EQ(KSTUtils::getPWDFilePath(), "dbs/orapw"); });

    EXPECT_EQ(KSTUtils::getExePath(), fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(KSTUtils::getASMString("ORCL:DATA1"), "ORCL:DATA1");
}

TEST(HostEnvironment, MountPointIsTheFirstListedMountOfThePathsDevice)
{
    TempDir dir;
    const std::string data = dir / "data";
    const std::string bind = dir / "bind";
    fs::create_directories(data);
    fs::create_directories(bind);
    palisor::testing::runInPrivateMounts({data}, [&] {
        // Created inside the lambda so that the files lie on the mount at data and are not hidden
        // beneath it.
        fs::create_directories(data + "/orcl/sub");
        writeFile(data + "/orcl/sub/system01.dbf", "x");
        // The bind shows the orcl subtree a second time under the same device number, so the
        // device alone cannot tell the two mounts apart.
        ASSERT_EQ(::mount((data + "/orcl").c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
        EXPECT_EQ(KSTUtils::getMountAndRelativePath(data + "/orcl/sub/system01.dbf"),
                  std::make_tuple(data, std::string("orcl/sub/system01.dbf")));
        // The mount point itself has an empty relative part.
        EXPECT_EQ(KSTUtils::getMountAndRelativePath(data), std::make_tuple(data, std::string()));
        // The same file reached through the bind is reported relative to the bind, without the
        // "orcl" part.
        EXPECT_EQ(KSTUtils::getMountAndRelativePath(bind + "/sub/system01.dbf"),
                  std::make_tuple(bind, std::string("sub/system01.dbf")));
        EXPECT_THROW(KSTUtils::getMountAndRelativePath(data + "/missing"), ex::InternalError);
    });
}

TEST(HostEnvironment, AsmScanRunsTheLibraryToolAndLogsItsOutput)
{
    palisor::testing::runInPrivateOverlays({"/usr/sbin"}, [] {
        palisor::testing::CapturedLog<agentbackuputils::Logger> log;
        // The script echoes its first argument, so the log line proves which subcommand was
        // passed.
        writeFile("/usr/sbin/oracleasm", "#!/bin/sh\necho \"$1: Scanning system for ASM disks...\"\n");
        ASSERT_EQ(::chmod("/usr/sbin/oracleasm", 0755), 0);
        KSTUtils::ASMScan();
        // The newline before the closing bracket shows that the output is logged untrimmed.
        EXPECT_TRUE(log.contains("scandisks output: [scandisks: Scanning system for ASM disks...\n]")) << log.text();
    });
}
