#include "oracle-recover/recover-step.h"
#include "support/captured_log.h"
#include "support/fake_instance.h"

#include <palisor/testing/expect_error.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <agent-backup-utils/utils/exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using agentbackuputils::exception::InvalidArgument;
using oraclerecover::OraclePathManager;
using oraclerecover::RecoverStep;

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A backed-up ORCL whose control files were kept under a directory of this host and are now copies in a mounted
// backup; the host's instance is the fake one, with its own SYS password file.
struct Restore {
    Restore() : instance("OPEN")
    {
        palisor::testing::installFakeOracleTools(instance.home(), PALISOR_FAKE_ORACLE_TOOL);
        fs::create_directories(recorded);
        fs::create_directories(backup + "/ORCL");
        for (const char* name : {"control01.ctl", "control02.ctl"}) {
            std::ofstream(backup + "/ORCL/" + name) << "control file copy";
            backedUp.add_control_file()->set_path(recorded + "/ORCL/" + name);
        }
        backedUp.set_pfile_content("*.control_files='/u01/ORCL/control01.ctl'\n*.db_create_file_dest='+DATA'\n"
                                   "*.db_name='ORCL'\n*.db_recovery_file_dest='/u01/fra'\n"
                                   "*.db_recovery_file_dest_size=4294967296\n");
        backedUp.set_pfile_meta("root:root:" + std::to_string(S_IFREG | 0640));
        mountMap[recorded] = backup;
        auth.set_type(ipc::ACCOUNT_AUTH);
        auth.set_user("sys");
        auth.set_password(hostPassword);
        fs::create_directories(instance.home() + "/dbs");
        std::ofstream(hostPasswordFile()) << palisor::testing::fakePasswordFile(hostPassword);
        fs::permissions(hostPasswordFile(), fs::perms(0640));
    }

    std::string hostPasswordFile() const { return instance.home() + "/dbs/orapwORCL"; }

    FakeInstance instance;
    palisor::testing::TempDir scratch;
    const std::string recorded = scratch / "u01/oradata";
    const std::string backup = scratch / "mnt/bk1";
    const std::string hostPassword = "Host-Own-Secret";
    oracle::Instance backedUp;
    google::protobuf::Map<std::string, std::string> mountMap;
    google::protobuf::Map<std::string, std::string> pathMap;
    google::protobuf::RepeatedPtrField<oracle::ArchiveInfo> archives;
    ipc::AuthInfo auth;
    KSTUtils::abort_t abort = 0;
};

// The steps' temporary files live at fixed /tmp paths: every case runs under a private /tmp.
void inPrivateTmp(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, body);
}

TEST(RecoverStepTest, StepsUpToTheServerParameterFileRunAndCleanUp)
{
    inPrivateTmp([] {
        Restore restore;
        const std::string victim = restore.scratch / "victim";
        std::ofstream(victim) << "not for orapwd";
        palisor::testing::runAsUnprivileged([&] { fs::create_symlink(victim, oraclerecover::TMP_ORAPWD_FILE_PATH); });
        restore.instance.update([](Json::Value& state) {
            state["flashback_on"] = "YES";
            Json::Value point;
            point["name"] = "BEFORE_UPGRADE";
            point["pdb"] = "";
            point["in_use"] = true;
            state["restore_points"].append(point);
            point["name"] = "BEFORE_PATCH";
            point["in_use"] = false;
            state["restore_points"].append(point);
        });
        {
            RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                              restore.abort);
            steps.prepareRecover();

            const std::string pfile = contentOf(dbproxy::kRestorePfilePath);
            EXPECT_NE(pfile.find("*.control_files='" + restore.backup + "/ORCL/control01.ctl','" + restore.backup +
                                 "/ORCL/control02.ctl'\n"),
                      std::string::npos)
                << pfile;
            EXPECT_EQ(pfile.find("db_create_file_dest"), std::string::npos) << pfile;
            EXPECT_NE(pfile.find("*.db_recovery_file_dest='/u01/fra'"), std::string::npos) << pfile;
            EXPECT_EQ(modeOf(dbproxy::kRestorePfilePath), 0640);
            EXPECT_TRUE(steps.paths().IsOmf());
            EXPECT_EQ(steps.paths()[OraclePathManager::DB_RECOVER_DST].String(OraclePathManager::ORIGIN), "/u01/fra");
            EXPECT_EQ(steps.statInfo().db_recovery_file_dest_size, 4294967296u);

            // The temporary SYS password: in the host's password file, in the credentials, never through the link.
            const std::string password = restore.auth.password();
            ASSERT_EQ(password.size(), 20u);
            EXPECT_EQ(steps.statInfo().tmp_password, password + "\n");
            for (const auto& kind : {::isdigit, ::islower, ::isupper}) {
                EXPECT_TRUE(std::any_of(password.begin(), password.end(), [&](char c) { return kind(c) != 0; }));
            }
            EXPECT_NE(password.find_first_of("!_"), std::string::npos);
            EXPECT_EQ(contentOf(restore.hostPasswordFile()), palisor::testing::fakePasswordFile(password));
            EXPECT_EQ(contentOf(victim), "not for orapwd");
            EXPECT_FALSE(fs::is_symlink(oraclerecover::TMP_ORAPWD_FILE_PATH));
            const Json::Value afterShutdown = restore.instance.read();
            EXPECT_NE(afterShutdown["last_shutdown_mode"].asUInt(), 0u);

            steps.startupWithBackupPFile();
            EXPECT_EQ(restore.instance.read()["startup_pfile"].asString(), dbproxy::kRestorePfilePath);
            EXPECT_EQ(restore.instance.read()["status"].asString(), "MOUNTED");

            steps.dropFlashBack();
            EXPECT_TRUE(steps.statInfo().is_flashback);
            EXPECT_EQ(restore.instance.read()["flashback_on"].asString(), "NO");
            // The point still in use is skipped with a warning; the next one is dropped.
            const Json::Value points = restore.instance.read()["restore_points"];
            ASSERT_EQ(points.size(), 1u);
            EXPECT_EQ(points[0]["name"].asString(), "BEFORE_UPGRADE");

            steps.createSPFile();
            const Json::Value spfile = restore.instance.read()["spfile_parameters"];
            EXPECT_EQ(spfile["control_files"].asString(),
                      "'" + restore.backup + "/ORCL/control01.ctl','" + restore.backup + "/ORCL/control02.ctl'");
            EXPECT_EQ(restore.instance.read()["status"].asString(), "MOUNTED");
        }
        // The planted link was moved aside, whole; nothing else of the steps is left.
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("KRN_ORAPWD_FILE.taken-", 0) == 0) {
                EXPECT_EQ(fs::read_symlink(entry.path()), victim);
                continue;
            }
            EXPECT_NE(name.rfind("KRN_", 0), 0u) << entry.path();
        }
        EXPECT_EQ(contentOf(restore.hostPasswordFile()), palisor::testing::fakePasswordFile(restore.hostPassword));
        EXPECT_EQ(modeOf(restore.hostPasswordFile()), 0640);
    });
}

TEST(RecoverStepTest, AFailedStepGivesTheHostItsPasswordFileBack)
{
    inPrivateTmp([] {
        Restore restore;
        restore.backedUp.add_data_file()->set_path("/u02/elsewhere/users01.dbf");
        {
            RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                              restore.abort);
            steps.prepareRecover();
            steps.startupWithBackupPFile();
            EXPECT_NE(contentOf(restore.hostPasswordFile()), palisor::testing::fakePasswordFile(restore.hostPassword));
            EXPECT_EQ(palisor::testing::messageOf<InvalidArgument>([&] { steps.restoreDataFile(); }),
                      "this path can not get backup path, [/u02/elsewhere/users01.dbf]");
        }
        EXPECT_EQ(contentOf(restore.hostPasswordFile()), palisor::testing::fakePasswordFile(restore.hostPassword));
        EXPECT_EQ(modeOf(restore.hostPasswordFile()), 0640);
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            EXPECT_NE(entry.path().filename().string().rfind("KRN_", 0), 0u) << entry.path();
        }
    });
}

TEST(RecoverStepTest, DropDatabaseDropsOnlyAMountedRestrictedDatabase)
{
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> before;
        bool ends;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"dropped", [](Json::Value&) {}, false, true},
        {"mount fails, nothing dropped", [](Json::Value& state) { state["status"] = "STARTED"; }, false, false},
        {"RMAN error stack",
         [](Json::Value& state) {
             state["rman_error"]["ora"] = 1031;
             state["rman_error"]["text"] = "insufficient privileges";
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inPrivateTmp([&] {
            Restore restore;
            const Json::Value files = restore.instance.read()["data_files"];
            for (const auto& file : files) {
                std::ofstream(file["name"].asString()) << "host data";
            }
            RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                              restore.abort);
            steps.prepareRecover();
            restore.instance.update(c.before);
            if (c.ends) {
                EXPECT_THROW(steps.dropDatabase(), agentbackuputils::exception::RMANError);
            } else {
                steps.dropDatabase();
            }
            const Json::Value state = restore.instance.read();
            EXPECT_EQ(state["dropped"].asBool(), c.dropped);
            EXPECT_EQ(fs::exists(files[0]["name"].asString()), !c.dropped);
            if (!c.ends) {
                // Whatever the drop left running, the next step starts on the temporary parameter file.
                steps.startupWithBackupPFile();
                EXPECT_EQ(restore.instance.read()["startup_pfile"].asString(), dbproxy::kRestorePfilePath);
                EXPECT_EQ(restore.instance.read()["status"].asString(), "MOUNTED");
            }
        });
    }
}

TEST(RecoverStepTest, TheFirstSixStepsPutTheDataFileCopiesAtTheirTargets)
{
    inPrivateTmp([] {
        Restore restore;
        const std::string moved = restore.scratch / "u09";
        fs::create_directories(moved);
        fs::create_directories(restore.recorded + "/ORCL");
        for (const char* name : {"system01.dbf", "users01.dbf"}) {
            std::ofstream(restore.backup + "/ORCL/" + name) << "copy of " << name;
            restore.backedUp.add_data_file()->set_path(restore.recorded + "/ORCL/" + name);
        }
        restore.backedUp.add_temp_file()->set_path(restore.recorded + "/ORCL/temp01.dbf");
        restore.pathMap[restore.recorded + "/ORCL/users01.dbf"] = moved + "/users01.dbf";
        restore.pathMap[restore.recorded + "/ORCL/temp01.dbf"] = moved + "/temp01.dbf";

        RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                          restore.abort);
        steps.prepareRecover();
        steps.dropDatabase();
        steps.startupWithBackupPFile();
        // Mounted on the backed-up control file copies, the instance lists the backed-up files.
        restore.instance.update([&](Json::Value& state) {
            const auto listed = [](const std::string& name) {
                Json::Value file;
                file["name"] = name;
                file["bytes"] = 8192;
                file["status"] = "ONLINE";
                return file;
            };
            state["data_files"] = Json::arrayValue;
            for (const auto& file : restore.backedUp.data_file()) {
                state["data_files"].append(listed(file.path()));
            }
            state["temp_files"] = Json::arrayValue;
            state["temp_files"].append(listed(restore.backedUp.temp_file(0).path()));
        });
        steps.dropFlashBack();
        steps.restoreDataFile();
        steps.createSPFile();

        const Json::Value state = restore.instance.read();
        EXPECT_EQ(state["catalogued_copies"].size(), 2u);
        const std::vector<std::pair<std::string, std::string>> placed = {
            {restore.recorded + "/ORCL/system01.dbf", "system01.dbf"}, {moved + "/users01.dbf", "users01.dbf"}};
        ASSERT_EQ(state["data_files"].size(), placed.size());
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(state["data_files"][static_cast<int>(i)]["name"].asString(), placed[i].first);
            EXPECT_EQ(contentOf(placed[i].first), "copy of " + placed[i].second);
        }
        EXPECT_EQ(state["temp_files"][0]["name"].asString(), moved + "/temp01.dbf");
        EXPECT_EQ(state["status"].asString(), "MOUNTED");
    });
}

TEST(RecoverStepTest, NoControlFileEndsTheRestoreBeforeAnythingIsWritten)
{
    inPrivateTmp([] {
        Restore restore;
        restore.backedUp.clear_control_file();
        {
            RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                              restore.abort);
            EXPECT_EQ(palisor::testing::messageOf<InvalidArgument>([&] { steps.prepareRecover(); }),
                      "No Found control file");
            EXPECT_FALSE(fs::exists(dbproxy::kRestorePfilePath));
        }
        EXPECT_EQ(contentOf(restore.hostPasswordFile()), palisor::testing::fakePasswordFile(restore.hostPassword));
    });
}

TEST(RecoverStepTest, APFileWithoutCreateDestinationIsNoManagedFilesDatabase)
{
    inPrivateTmp([] {
        Restore restore;
        restore.backedUp.set_pfile_content("*.db_name='ORCL'\n*.db_create_file_dest=/u01/oradata\n");
        RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                          restore.abort);
        steps.prepareRecover();
        EXPECT_FALSE(steps.paths().IsOmf());
        // A value not between quotes counts as absent and stays in the file.
        EXPECT_NE(contentOf(dbproxy::kRestorePfilePath).find("*.db_create_file_dest=/u01/oradata"), std::string::npos);
    });
}

TEST(RecoverStepTest, ACleanUpActionThatFailsIsLoggedAndTheOthersStillRun)
{
    inPrivateTmp([] {
        CapturedLog log;
        Restore restore;
        {
            RecoverStep steps(restore.auth, restore.mountMap, restore.pathMap, restore.backedUp, restore.archives, "",
                              restore.abort);
            steps.prepareRecover();
            // A directory with an entry where the temporary password file was: its removal fails.
            fs::remove(oraclerecover::TMP_ORAPWD_FILE_PATH);
            fs::create_directories(oraclerecover::TMP_ORAPWD_FILE_PATH + "/inside");
        }
        EXPECT_TRUE(log.contains("clean up failed: [")) << log.text();
        EXPECT_FALSE(fs::exists(dbproxy::kRestorePfilePath));
        EXPECT_EQ(contentOf(restore.hostPasswordFile()), palisor::testing::fakePasswordFile(restore.hostPassword));
    });
}

} // namespace
