#include "oracle-recover/recover-step.h"
#include "support/fake_instance.h"

#include <palisor/testing/expect_error.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <json/writer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using oraclerecover::RecoverStep;

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json::Value listedFile(const std::string& name, const char* status)
{
    Json::Value file;
    file["name"] = name;
    file["bytes"] = 8192;
    file["create_bytes"] = 4096;
    file["status"] = status;
    file["backup"] = "ACTIVE";
    return file;
}

Json::Value redoGroup(Json::UInt64 number, const char* status, const std::string& member)
{
    Json::Value group;
    group["group"] = number;
    group["bytes"] = 52428800;
    group["status"] = status;
    group["members"].append(member);
    return group;
}

// A backed-up ORCL (two data files, an offline temp file, a control file, two redo groups, its password file, three
// archived logs) in mounted backups, restored onto this host's fake instance at new targets.
struct FullRestore {
    static constexpr Json::UInt64 kBackedUpDbid = 1111;

    FullRestore() : instance("OPEN")
    {
        palisor::testing::installFakeOracleTools(instance.home(), PALISOR_FAKE_ORACLE_TOOL);
        for (const std::string& dir : {recorded, backup + "/ORCL", passwordBackup, logs, target}) {
            fs::create_directories(dir);
        }
        Json::Value database;
        database["dbid"] = kBackedUpDbid;
        for (const char* name : {"system01.dbf", "users01.dbf"}) {
            std::ofstream(backup + "/ORCL/" + name) << "copy of " << name;
            backedUp.add_data_file()->set_path(recorded + "/" + name);
            pathMap[recorded + "/" + name] = target + "/" + name;
            database["data_files"].append(listedFile(recorded + "/" + name, "ONLINE"));
        }
        backedUp.add_temp_file()->set_path(recorded + "/temp01.dbf");
        pathMap[recorded + "/temp01.dbf"] = target + "/temp01.dbf";
        database["temp_files"].append(listedFile(recorded + "/temp01.dbf", "OFFLINE"));
        for (Json::UInt64 group : {1, 2}) {
            const std::string name = "redo0" + std::to_string(group) + ".log";
            std::ofstream(backup + "/ORCL/" + name) << "redo copy";
            backedUp.add_redo_log()->set_path(recorded + "/" + name);
            pathMap[recorded + "/" + name] = target + "/" + name;
            database["redo_groups"].append(
                redoGroup(group, group == 2 ? "CURRENT" : "INACTIVE", recorded + "/" + name));
        }
        database["flashback_on"] = "NO";
        database["restore_points"] = Json::arrayValue;
        Json::Value control;
        control["database"] = database;
        std::ofstream(backup + "/ORCL/control01.ctl") << Json::writeString(Json::StreamWriterBuilder(), control);
        backedUp.add_control_file()->set_path(recorded + "/control01.ctl");
        pathMap[recorded + "/control01.ctl"] = target + "/control01.ctl";
        backedUp.set_pfile_content("*.control_files='" + recorded + "/control01.ctl'\n*.db_name='ORCL'\n");
        backedUp.set_pfile_meta("root:root:" + std::to_string(S_IFREG | 0640));

        for (int sequence = 1; sequence <= 3; ++sequence) {
            const std::string name = logs + "/arch_1_" + std::to_string(sequence) + ".arc";
            std::ofstream(name) << "archived redo " << sequence;
            archives.Add()->set_name(name);
        }
        instance.update([&](Json::Value& state) { state["last_needed_log"] = archives.Get(2).name(); });

        mountMap[recorded] = backup + "/ORCL";
        mountMap[instance.home() + "/dbs"] = passwordBackup;
        fs::create_directories(instance.home() + "/dbs");
        std::ofstream(hostPasswordFile()) << hostPassword << "\n";
        std::ofstream(passwordBackup + "/orapwORCL") << "Backed-Up-Secret\n";
        fs::permissions(passwordBackup + "/orapwORCL", fs::perms(0640));
        auth.set_type(ipc::ACCOUNT_AUTH);
        auth.set_user("sys");
        auth.set_password(hostPassword);
    }

    std::string hostPasswordFile() const { return instance.home() + "/dbs/orapwORCL"; }

    RecoverStep steps() { return RecoverStep(auth, mountMap, pathMap, backedUp, archives, "", abort); }

    using Step = void (RecoverStep::*)();
    static const std::vector<Step>& order()
    {
        static const std::vector<Step> all = {
            &RecoverStep::prepareRecover,    &RecoverStep::dropDatabase,    &RecoverStep::startupWithBackupPFile,
            &RecoverStep::dropFlashBack,     &RecoverStep::restoreDataFile, &RecoverStep::createSPFile,
            &RecoverStep::PITRecover,        &RecoverStep::prepareOpen,     &RecoverStep::restoreControlfile,
            &RecoverStep::openDatabase,      &RecoverStep::checkDBFile,     &RecoverStep::regenDBID,
            &RecoverStep::ReCreateRedoGroup, &RecoverStep::finalHandle};
        return all;
    }

    FakeInstance instance;
    palisor::testing::TempDir scratch;
    const std::string recorded = scratch / "u01/oradata/ORCL";
    const std::string backup = scratch / "mnt/bk1";
    const std::string passwordBackup = scratch / "mnt/bk2";
    const std::string logs = scratch / "mnt/logs";
    const std::string target = scratch / "u09";
    const std::string hostPassword = "Host-Own-Secret";
    oracle::Instance backedUp;
    google::protobuf::Map<std::string, std::string> mountMap;
    google::protobuf::Map<std::string, std::string> pathMap;
    google::protobuf::RepeatedPtrField<oracle::ArchiveInfo> archives;
    ipc::AuthInfo auth;
    KSTUtils::abort_t abort = 0;
};

// What a restore may leave in /tmp: nothing of its own, neither a KRN_ file nor the temporary redo member.
void expectNoTemporaryFiles()
{
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename();
        EXPECT_NE(name.rfind("KRN_", 0), 0u) << name;
        EXPECT_NE(entry.path().extension(), ".log") << name;
    }
}

TEST(RecoverOpenStepsTest, AWholeRestoreOpensTheBackedUpDatabaseWithANewIdentifierAtItsTargets)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FullRestore restore;
        {
            RecoverStep steps = restore.steps();
            for (const auto step : FullRestore::order()) {
                (steps.*step)();
            }
        }
        const Json::Value state = restore.instance.read();
        EXPECT_EQ(state["status"].asString(), "OPEN");
        EXPECT_NE(state["dbid"].asUInt64(), FullRestore::kBackedUpDbid);
        EXPECT_NE(state["dbid"].asUInt64(), 0u);
        // Every archived log applied: Oracle asked for the next one after the first two.
        ASSERT_EQ(state["applied_logs"].size(), 3u);
        EXPECT_TRUE(state["recovered"].asBool());
        EXPECT_EQ(state["data_files"][0]["backup"].asString(), "NOT ACTIVE");

        for (const char* name : {"system01.dbf", "users01.dbf"}) {
            EXPECT_EQ(contentOf(restore.target + "/" + name), contentOf(restore.backup + "/ORCL/" + name)) << name;
        }
        ASSERT_EQ(state["data_files"].size(), 2u);
        EXPECT_EQ(state["data_files"][1]["name"].asString(), restore.target + "/users01.dbf");
        EXPECT_EQ(contentOf(restore.target + "/control01.ctl"), contentOf(restore.backup + "/ORCL/control01.ctl"));
        // The temp file switched to its target; the copies uncatalogued.
        ASSERT_EQ(state["temp_files"].size(), 1u);
        EXPECT_EQ(state["temp_files"][0]["name"].asString(), restore.target + "/temp01.dbf");
        EXPECT_EQ(state["catalogued_copies"].size(), 0u);

        ASSERT_EQ(state["redo_groups"].size(), 2u);
        for (const auto& group : state["redo_groups"]) {
            const std::string name = "redo0" + std::to_string(group["group"].asUInt64()) + ".log";
            ASSERT_EQ(group["members"].size(), 1u);
            EXPECT_EQ(group["members"][0].asString(), restore.target + "/" + name);
            EXPECT_TRUE(fs::exists(restore.target + "/" + name));
        }
        EXPECT_EQ(contentOf(restore.hostPasswordFile()), "Backed-Up-Secret\n");
        expectNoTemporaryFiles();
    });
}

TEST(RecoverOpenStepsTest, AFailingStepEndsTheRestoreAndGivesTheHostItsPasswordFileBack)
{
    using Knob = std::function<void(FullRestore&)>;
    const auto failing = [](const char* text, int ora) {
        return Knob([=](FullRestore& restore) {
            restore.instance.update([&](Json::Value& state) {
                state["fail_matching"]["text"] = text;
                state["fail_matching"]["ora"] = ora;
            });
        });
    };
    const Knob rmanFails = [](FullRestore& restore) {
        restore.instance.update([](Json::Value& state) {
            state["rman_error"]["ora"] = 19502;
            state["rman_error"]["text"] = "write error on file";
        });
    };
    struct Case {
        size_t step;
        Knob knob;
        std::string message;
    };
    const std::vector<Case> cases = {
        {2, rmanFails, ""},
        {3, failing("ALTER DATABASE MOUNT", 205), "ORA-00205"},
        {4, failing("FLASHBACK_ON", 1507), "ORA-01507"},
        {5, rmanFails, ""},
        {6, failing("CREATE SPFILE", 1078), "ORA-01078"},
        {7, failing("RECOVER LOGFILE", 600), "ORA-00600"},
        {8, failing("RENAME FILE", 1516), "ORA-01516"},
        {9, rmanFails, ""},
        {10, failing("OPEN RESETLOGS", 1194), "ORA-01194"},
        {11, rmanFails, ""},
        {12, [](FullRestore& r) { r.instance.update([](Json::Value& s) { s["nid_keeps_dbid"] = true; }); },
         "regen dbid failed"},
        {13, failing("ADD LOGFILE", 301), "ORA-00301"},
        {13,
         [](FullRestore& r) {
             r.instance.update(
                 [&](Json::Value& s) { s["redo_groups"].append(redoGroup(7, "UNUSED", r.logs + "/x.log")); });
         },
         "redo log member has no target: [" + std::string("")},
        {14, [](FullRestore& r) { fs::remove(r.instance.home() + "/bin/srvctl"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + " " + c.message);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            FullRestore restore;
            {
                RecoverStep steps = restore.steps();
                for (size_t i = 0; i + 1 < c.step; ++i) {
                    (steps.*FullRestore::order()[i])();
                }
                c.knob(restore);
                const std::string message =
                    palisor::testing::messageOf([&] { (steps.*FullRestore::order()[c.step - 1])(); });
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
                EXPECT_NE(contentOf(restore.hostPasswordFile()), restore.hostPassword + "\n");
            }
            EXPECT_EQ(contentOf(restore.hostPasswordFile()), restore.hostPassword + "\n");
            expectNoTemporaryFiles();
        });
    }
}

} // namespace
