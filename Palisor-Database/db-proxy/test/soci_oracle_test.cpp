/*
 * Checks how OracleSoci turns an instance's answers into protocol values, how it connects and
 * reconnects, and how it exchanges parameter files with Oracle. The reading tests share a fixture
 * with an open FakeInstance, change its JSON state with update() and call the same database object
 * again, so they also show that the values are queried afresh. The parameter file tests run with a
 * private /tmp, because they create, plant and look for files under fixed or scratch names there.
 * In those the owner of the fake home decides who must own the directory and the file.
 */
#include "support/captured_log.h"
#include "support/fake_instance.h"

#include "owner-scratch-dir.h"
#include "soci-oracle.h"
#include <db-proxy/oracle-command.h>
#include <db-proxy/oracle/oracle-error.h>

#include <palisor/testing/expect_error.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;
using dbproxy::OracleSoci;
using palisor::testing::messageOf;

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

// Looks for a statement by its full text anywhere in the log. It tells neither when nor how often
// it ran, so a test that cares about one call has to empty or measure the log first.
bool ran(const FakeInstance& instance, const std::string& text)
{
    const auto executed = instance.executed();
    return std::find(executed.begin(), executed.end(), text) != executed.end();
}

// GoogleTest builds a new fixture for each test, so state changes don't leak between them. The
// OracleSoci objects live in the test bodies and are gone before the instance and the abort flag
// they were given.
class OracleSociTest : public ::testing::Test {
protected:
    FakeInstance instance{"OPEN"};
    KSTUtils::abort_t abort = 0;
};

TEST_F(OracleSociTest, ReadsTheInstanceAsProtocolValues)
{
    OracleSoci db(osAuth(), abort, true);
    EXPECT_EQ(db.getStatus(), oracle::Status::OPEN);
    EXPECT_EQ(db.getDatabaseStatus(), oracle::DBStatus::ACTIVE);
    EXPECT_EQ(db.getInstanceType(), oracle::InstanceType::RDBMS);
    EXPECT_EQ(db.getVersion(), "19.0.0.0.0");
    EXPECT_EQ(db.getLogMode(), oracle::LogMode::ARCHIVELOG);
    EXPECT_EQ(db.getOpenMode(), oracle::OpenMode::READ_WRITE);
    EXPECT_EQ(db.getDBUniqueName(), "ORCL");
    EXPECT_EQ(db.getCurrentSession(), "CDB$ROOT");

    const auto data = db.getDataFiles();
    ASSERT_EQ(data.size(), 2);
    EXPECT_EQ(data[0].path(), instance.dataDir() + "/system01.dbf");
    EXPECT_EQ(data[0].size(), 104857600u);
    const auto control = db.getControlFiles();
    ASSERT_EQ(control.size(), 2);
    EXPECT_EQ(control[1].size(), 16384u * 646u);
    EXPECT_EQ(db.getLogFiles().size(), 3);
    EXPECT_EQ(db.getTempFiles().size(), 1);
    // An instance without standby logs gives an empty list, not an error.
    EXPECT_EQ(db.getStandByLogs().size(), 0);
}

TEST_F(OracleSociTest, NameCarriesTheBannerColumnsTheReleaseHas)
{
    OracleSoci db(osAuth(), abort, true);
    const oracle::DBName four = db.getName();
    EXPECT_EQ(four.name(), "ORCL");
    EXPECT_EQ(four.banner(), instance.read()["banner"][0].asString());
    EXPECT_EQ(four.banner_full(), instance.read()["banner"][1].asString());
    EXPECT_EQ(four.banner_legacy(), instance.read()["banner"][2].asString());

    // Two entries instead of three. The first still becomes the banner, while the second, "0",
    // must not turn up as banner_full; both fields the release lacks stay empty.
    instance.update([](Json::Value& state) {
        state["banner"] = Json::arrayValue;
        state["banner"].append("Oracle Database 12c Release 12.1.0.2.0 - 64bit Production");
        state["banner"].append("0");
    });
    const oracle::DBName two = db.getName();
    EXPECT_EQ(two.banner(), "Oracle Database 12c Release 12.1.0.2.0 - 64bit Production");
    EXPECT_EQ(two.banner_full(), "");
    EXPECT_EQ(two.banner_legacy(), "");
}

TEST_F(OracleSociTest, DataGuardFromTheRoleOrTheStandbyDestinations)
{
    OracleSoci db(osAuth(), abort, true);
    {
        // Each call gets a capture in its own block, so the message expected from the second can't
        // disturb the check that the first logged nothing of the kind.
        CapturedLog log;
        EXPECT_FALSE(db.isDataGaurd());
        EXPECT_FALSE(log.contains("find data guard")) << log.text();
    }
    instance.update([](Json::Value& state) {
        Json::Value destination;
        destination["name"] = "ORCL_SB";
        destination["status"] = "VALID";
        state["standby_destinations"].append(destination);
    });
    {
        CapturedLog log;
        // The role is unchanged here, so the standby destination alone makes the answer true, and
        // its name and status go to the log.
        EXPECT_TRUE(db.isDataGaurd());
        EXPECT_TRUE(log.contains("find data guard, standby name: ORCL_SB, status: VALID")) << log.text();
    }
    // The log is emptied along with the role change, because the earlier calls may have left the
    // standby query in it and ran() searches all of it. After that, a missing STANDBY_STATUS shows
    // that the role settled the answer without asking for the destinations.
    instance.update([](Json::Value& state) {
        state["role"] = "PHYSICAL STANDBY";
        state["executed"] = Json::arrayValue;
    });
    EXPECT_TRUE(db.isDataGaurd());
    EXPECT_FALSE(ran(instance, oraclecommand::STANDBY_STATUS));
}

TEST_F(OracleSociTest, ClusterAndContainerFlagsFollowTheirWords)
{
    OracleSoci db(osAuth(), abort, true);
    // Letter case doesn't matter but the whole word does: "True" counts, while "truee" doesn't,
    // which a comparison of the first four letters would let through.
    const struct {
        const char* value;
        bool rac;
    } racCases[] = {{"TRUE", true}, {"true", true}, {"True", true}, {"FALSE", false}, {"truee", false}};
    for (const auto& testCase : racCases) {
        instance.update([&](Json::Value& state) { state["parameters"]["cluster_database"] = testCase.value; });
        EXPECT_EQ(db.isRAC(), testCase.rac) << testCase.value;
    }
    // This flag is compared exactly, unlike the one above: "yes" in small letters is not a
    // container database.
    const struct {
        const char* value;
        bool cdb;
    } cdbCases[] = {{"YES", true}, {"yes", false}, {"NO", false}};
    for (const auto& testCase : cdbCases) {
        instance.update([&](Json::Value& state) { state["cdb"] = testCase.value; });
        EXPECT_EQ(db.isCDB(), testCase.cdb) << testCase.value;
    }
}

TEST_F(OracleSociTest, PluggableDatabasesAndTheOpenModeOfOne)
{
    instance.update([](Json::Value& state) {
        for (const auto& [name, mode] : {std::pair{"PDB$SEED", "READ ONLY"}, std::pair{"SALES", "MOUNTED"}}) {
            Json::Value pdb;
            pdb["name"] = name;
            pdb["guid"] = std::string("GUID-") + name;
            pdb["open_mode"] = mode;
            state["pdbs"].append(pdb);
        }
    });
    OracleSoci db(osAuth(), abort, true);
    const auto pdbs = db.getPDB();
    ASSERT_EQ(pdbs.size(), 2);
    EXPECT_EQ(pdbs[1].name(), "SALES");
    EXPECT_EQ(pdbs[1].guid(), "GUID-SALES");
    EXPECT_EQ(pdbs[0].open_mode(), oracle::PDBOpenMode::READ_ONLY);
    EXPECT_EQ(db.getPDBOpenMode("SALES"), oracle::PDBOpenMode::MOUNTED);

    // The name is treated as data. Pasted raw into a condition, the second one would be true for
    // every row and return some database's mode; here it matches nothing, like the plain unknown
    // name. The message repeats the name unchanged.
    for (const std::string missing : {"HR", "SALES' OR '1'='1", "x y"}) {
        EXPECT_EQ(messageOf<InternalError>([&] { db.getPDBOpenMode(missing); }),
                  "Not found pdb open mode, pdb: " + missing);
    }
}

TEST_F(OracleSociTest, AsmDisksAreGroupedByTheirDiskGroup)
{
    // The groups are mixed on purpose: FRA comes first and last with DATA between, so neighbouring
    // rows alone can't form the groups.
    instance.update([](Json::Value& state) {
        const char* const disks[][3] = {{"/dev/sdc", "ONLINE", "FRA"},
                                        {"/dev/sdb", "ONLINE", "DATA"},
                                        {nullptr, "OFFLINE", "DATA"},
                                        {"/dev/sdd", "SYNCING", "FRA"}};
        for (const auto& disk : disks) {
            Json::Value value;
            // A missing path is stored as JSON null and has to come back as an empty path instead
            // of failing the call.
            value["path"] = disk[0] != nullptr ? Json::Value(disk[0]) : Json::Value();
            value["mode_status"] = disk[1];
            value["group"] = disk[2];
            state["asm_disks"].append(value);
        }
        // FRA is listed twice, and the set returned by getASMDG() holds it once.
        for (const char* group : {"FRA", "DATA", "FRA"}) {
            Json::Value value;
            value["name"] = group;
            state["asm_diskgroups"].append(value);
        }
    });
    OracleSoci db(osAuth(), abort, true);
    const auto groups = db.getASMDiskInfo();
    // Four disks give two groups, ordered by name although FRA came first in the state. Inside a
    // group the disks keep their order, so DATA holds /dev/sdb and then the disk without a path.
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].name(), "DATA");
    ASSERT_EQ(groups[0].disks_size(), 2);
    EXPECT_EQ(groups[0].disks(0).path(), "/dev/sdb");
    EXPECT_EQ(groups[0].disks(1).path(), "");
    EXPECT_EQ(groups[0].disks(1).mode_status(), oracle::ModeStatus::OFFLINE);
    EXPECT_EQ(groups[1].name(), "FRA");
    ASSERT_EQ(groups[1].disks_size(), 2);
    EXPECT_EQ(groups[1].disks(1).mode_status(), oracle::ModeStatus::SYNCING);
    EXPECT_EQ(db.getASMDG(), (std::set<std::string>{"DATA", "FRA"}));

    db.mountASMGD("ARCH");
    EXPECT_TRUE(ran(instance, "ALTER DISKGROUP ARCH MOUNT"));
    // Measured after the mount, so the refused name below has to leave the count exactly as it is.
    const size_t before = instance.executed().size();
    EXPECT_THROW(db.disMountASMGD("DATA DISMOUNT; DROP"), InvalidArgument);
    EXPECT_EQ(instance.executed().size(), before);
}

TEST_F(OracleSociTest, ParametersAndControlFileList)
{
    OracleSoci db(osAuth(), abort, true);
    EXPECT_EQ(db.getControlFilesFromParameter(),
              (std::vector<std::string>{instance.dataDir() + "/control01.ctl", instance.dataDir() + "/control02.ctl"}));
    EXPECT_FALSE(db.isOMF());
    EXPECT_EQ(db.getOMF(), "");

    instance.update([](Json::Value& state) {
        // There is no space after the comma, and the value stays one element: a bare comma does
        // not split the list, so a path that contains one survives.
        state["parameters"]["control_files"] = "/a.ctl,/b.ctl";
        state["parameters"]["db_create_file_dest"] = "+DATA";
        state["parameters"]["_omf"] = "disabled";
    });
    EXPECT_EQ(db.getControlFilesFromParameter(), (std::vector<std::string>{"/a.ctl,/b.ctl"}));
    EXPECT_TRUE(db.isOMF());
    EXPECT_EQ(db.getOMF(), "disabled");
    // The names Oracle knows these parameters by.
    EXPECT_STREQ(dbproxy::DB_CREATE_FILE_DEST, "db_create_file_dest");
    EXPECT_STREQ(dbproxy::DB_RECOVERY_FILE_DEST, "db_recovery_file_dest");
    EXPECT_STREQ(dbproxy::DB_RECOVERY_FILE_DEST_SIZE, "db_recovery_file_dest_size");

    // A value with nothing to split comes back as the single element of the list. Callers can't
    // take a non-empty list as proof of a usable path.
    instance.update([](Json::Value& state) { state["parameters"]["control_files"] = ""; });
    EXPECT_EQ(db.getControlFilesFromParameter(), (std::vector<std::string>{""}));
}

TEST_F(OracleSociTest, UnknownEnumTextsAndNullValuesFailTheCall)
{
    OracleSoci db(osAuth(), abort, true);
    instance.update([](Json::Value& state) { state["log_mode"] = "SOMETIMES"; });
    // rfind() from position 0 with a result of 0 is a prefix test; whatever the message adds after
    // the bracket is left open.
    EXPECT_EQ(messageOf<InvalidArgument>([&] { db.getLogMode(); }).rfind("invalid proto enum string [SOMETIMES]", 0),
              0u);
    // A null where a text is required is an error, not an empty version.
    instance.update([](Json::Value& state) { state["version"] = Json::nullValue; });
    EXPECT_THROW(db.getVersion(), InternalError);
}

TEST_F(OracleSociTest, LifeCycleConnectsInTheAskedModeAndLogsTheLastStatement)
{
    // Declared outside the block so that it is still capturing when the database object is
    // destroyed; the line about the last statement is looked for after that.
    CapturedLog log;
    {
        OracleSoci db(osAuth(), abort, false);
        EXPECT_FALSE(db.isConnected());
        // Without a connection a query fails with this message; it does not connect on its own.
        EXPECT_EQ(messageOf<InternalError>([&] { db.getStatus(); }), "null sql ptr");
        db.connect("sysasm");
        EXPECT_TRUE(db.isConnected());
        db.getVersion();
        db.disconnect();
        EXPECT_FALSE(db.isConnected());
        ipc::AuthInfo account;
        account.set_type(ipc::ACCOUNT_AUTH);
        account.set_user("system");
        account.set_password("wrong");
        // New credentials take effect with the next resetConnection(). When that login fails the
        // object stays disconnected, and it can be used again once the credentials are corrected.
        db.setAuthInfo(account);
        EXPECT_THROW(db.resetConnection(), oracleclient::OracleError);
        EXPECT_FALSE(db.isConnected());
        account.set_password("manager");
        db.setAuthInfo(account);
        db.resetConnection();
        // The last statement before the end of the block, and so the one the log line must name.
        db.getStatus();
    }
    // The newline closes the match, so a longer statement with the same beginning wouldn't pass.
    EXPECT_TRUE(log.contains("last query command: " + oraclecommand::STATUS + "\n")) << log.text();
}

TEST(OracleSociConnectTest, FailedConnectionEndsTheConstruction)
{
    FakeInstance instance("OPEN");
    // With no one left in the list of administrators the OS login is refused, and the constructor
    // has to pass Oracle's error on instead of leaving an unconnected object.
    instance.update([](Json::Value& state) { state["dba_users"] = Json::arrayValue; });
    KSTUtils::abort_t abort = 0;
    EXPECT_THROW(OracleSoci(osAuth(), abort, true), oracleclient::OracleError);
}

// The parameter file goes through a fresh directory under /tmp: each case runs with its own /tmp.
TEST(OracleSociPfileTest, ReadsTheParameterFileOracleWroteInADirectoryOfTheInstanceOwner)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FakeInstance instance("OPEN");
        KSTUtils::abort_t abort = 0;
        OracleSoci db(osAuth(), abort, true);
        // Kept outside the inner block because the path is needed once the scratch directory is
        // gone.
        std::string directory;
        {
            const dbproxy::OwnerScratchDir scratch;
            const std::string path = scratch.file(dbproxy::kPfileName);
            directory = std::filesystem::path(path).parent_path();
            struct stat status {};
            ASSERT_EQ(::stat(directory.c_str(), &status), 0);
            // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700: no
            // access for group or others, and no special bits.
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(status.st_uid, ::geteuid()) << "the owner of the fake home";
            // One call does both halves: Oracle is told to write the file at this path, then the
            // content is read back from it.
            const std::string content = db.getPFileContent(path);
            EXPECT_NE(content.find("*.db_name='ORCL'\n"), std::string::npos) << content;
            EXPECT_TRUE(ran(instance, "CREATE PFILE='" + path + "' FROM SPFILE=''"));
        }
        // The scratch object's destructor removed the directory although the parameter file was
        // still inside.
        EXPECT_FALSE(std::filesystem::exists(directory)) << "gone with what it held";
    });
}

TEST(OracleSociPfileTest, TheOldFixedNameIsNeitherFollowedNorTouched)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FakeInstance instance("OPEN");
        const std::string victim = instance.home() + "/victim";
        palisor::testing::writeFile(victim, "keep me\n");
        // Plants a link at the fixed name. Had the read gone through that name, Oracle's output
        // would have landed in the victim file.
        ASSERT_EQ(::symlink(victim.c_str(), dbproxy::kRestorePfilePath), 0);
        KSTUtils::abort_t abort = 0;
        OracleSoci db(osAuth(), abort, true);
        const dbproxy::OwnerScratchDir scratch;
        EXPECT_NE(db.getPFileContent(scratch.file(dbproxy::kPfileName)).find("*.db_name="), std::string::npos);
        EXPECT_EQ(palisor::testing::readFile(victim), "keep me\n");
        // The link still points where it did, so it was neither removed nor replaced.
        EXPECT_EQ(std::filesystem::read_symlink(dbproxy::kRestorePfilePath), victim);
    });
}

// What another user put at the restore's fixed name is moved aside, never followed, before Oracle writes there as the
// instance owner.
TEST(OracleSociPfileTest, TheRestoresFixedNameIsClaimedAndHandedToTheInstanceOwnerBeforeOracleWrites)
{
    // Three starting points for the fixed name: free, a link to a file that must survive, and a
    // regular file. The planting is done as the unprivileged user, so the entry carries that
    // user's id and not the test's.
    const struct {
        const char* planted;
        std::function<void(const std::string& victim)> plant;
    } cases[] = {
        {"nothing", [](const std::string&) {}},
        {"a link",
         [](const std::string& victim) {
             palisor::testing::runAsUnprivileged([&] { ::symlink(victim.c_str(), dbproxy::kRestorePfilePath); });
         }},
        {"a file of theirs",
         [](const std::string&) {
             palisor::testing::runAsUnprivileged(
                 [] { palisor::testing::writeFile(dbproxy::kRestorePfilePath, "theirs\n"); });
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.planted);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            FakeInstance instance("OPEN");
            // Makes the unprivileged user the instance owner, since ownership is taken from the
            // fake home; -1 leaves the group as it is. It has to come before the call that hands
            // the file over.
            ASSERT_EQ(::chown(instance.home().c_str(), palisor::testing::kUnprivilegedId, -1), 0);
            const std::string spfile = instance.home() + "/spfileORCL.ora";
            palisor::testing::writeFile(spfile, "binary\n");
            const std::string victim = instance.home() + "/victim";
            palisor::testing::writeFile(victim, "keep me\n");
            testCase.plant(victim);
            KSTUtils::abort_t abort = 0;
            OracleSoci db(osAuth(), abort, true);
            db.SPFileToPFile(spfile);
            EXPECT_TRUE(ran(instance, std::string("CREATE PFILE='") + dbproxy::kRestorePfilePath + "' FROM SPFILE='" +
                                          spfile + "'"));
            // Unchanged content shows that the link was not followed, neither when the name was
            // claimed nor when Oracle wrote.
            EXPECT_EQ(palisor::testing::readFile(victim), "keep me\n");
            struct stat status {};
            // lstat() looks at the entry itself. With stat() a link to a regular file would pass
            // the check below.
            ASSERT_EQ(::lstat(dbproxy::kRestorePfilePath, &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, palisor::testing::kUnprivilegedId) << "the instance owner's";
            EXPECT_NE(palisor::testing::readFile(dbproxy::kRestorePfilePath).find("*.db_name="), std::string::npos);
            size_t aside = 0;
            for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
                // Another prefix test; the part after "taken-" is not fixed.
                if (entry.path().filename().string().rfind("KRN_restore_pfile.restore.taken-", 0) == 0) {
                    ++aside;
                    struct stat moved {};
                    // The entry moved aside may be the link, so its own owner is wanted and not
                    // that of the victim it points to.
                    ASSERT_EQ(::lstat(entry.path().c_str(), &moved), 0);
                    EXPECT_EQ(moved.st_uid, palisor::testing::kUnprivilegedId) << "kept as they made it";
                }
            }
            // A free name leaves nothing to move; either planted entry leaves exactly one, so it
            // was kept and not deleted.
            EXPECT_EQ(aside, std::string(testCase.planted) == "nothing" ? 0u : 1u);

            // A source Oracle cannot read writes nothing, and the claimed name goes again.
            EXPECT_THROW(db.SPFileToPFile(instance.home() + "/missing.ora"), oracleclient::OracleError);
            EXPECT_FALSE(std::filesystem::exists(dbproxy::kRestorePfilePath));
        });
    }
}

TEST(OracleSociPfileTest, AFileNotOwnedByTheInstanceOwnerIsNotRead)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FakeInstance instance("OPEN");
        // From here the instance owner and the user running the test differ, which is what the
        // ownership check needs to have something to refuse.
        ASSERT_EQ(::chown(instance.home().c_str(), palisor::testing::kUnprivilegedId, -1), 0);
        KSTUtils::abort_t abort = 0;
        OracleSoci db(osAuth(), abort, true);
        const dbproxy::OwnerScratchDir scratch;
        const std::string path = scratch.file(dbproxy::kPfileName);
        struct stat status {};
        ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &status), 0);
        // The directory itself has the right owner, so the failure below comes from the file
        // written into it.
        EXPECT_EQ(status.st_uid, palisor::testing::kUnprivilegedId) << "the directory is the instance owner's";
        // The content is withheld with an error of this class, not returned and not reported as
        // Oracle's.
        EXPECT_EQ(messageOf<InternalError>([&] { db.getPFileContent(path); }), "open pfile failed after read");
    });
}

TEST(OracleSociPfileTest, NoServerParameterFileFailsWithOraclesError)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FakeInstance instance("OPEN");
        // Removes the whole entry instead of emptying it, so the instance has no server parameter
        // file to write from.
        instance.update([](Json::Value& state) { state.removeMember("spfile_parameters"); });
        KSTUtils::abort_t abort = 0;
        OracleSoci db(osAuth(), abort, true);
        const dbproxy::OwnerScratchDir scratch;
        EXPECT_THROW(db.getPFileContent(scratch.file(dbproxy::kPfileName)), oracleclient::OracleError);
        // The failed call leaves no file behind. The check relies on file() giving the same path
        // for the same name each time.
        EXPECT_FALSE(std::filesystem::exists(scratch.file(dbproxy::kPfileName)));
    });
}

} // namespace
