#include "oracle-recover/recover-step.h"
#include "support/fake_instance.h"

#include <palisor/testing/backed_up_oracle.h>
#include <palisor/testing/expect_error.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <json/reader.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// The backed-up ORCL restored onto this host's fake instance, whose SYS password file is its own.
struct FullRestore {
    FullRestore() : instance("OPEN"), backedUp(scratch.path(), instance.home())
    {
        palisor::testing::installFakeOracleTools(instance.home(), PALISOR_FAKE_ORACLE_TOOL);
        instance.update([&](Json::Value& state) { backedUp.needAllLogs(state); });
        fs::create_directories(instance.home() + "/dbs");
        std::ofstream(hostPasswordFile()) << palisor::testing::fakePasswordFile(hostPassword);
        auth.set_type(ipc::ACCOUNT_AUTH);
        auth.set_user("sys");
        auth.set_password(hostPassword);
    }

    std::string hostPasswordFile() const { return instance.home() + "/dbs/orapwORCL"; }

    RecoverStep steps()
    {
        auto& request = backedUp.request;
        return RecoverStep(auth, request.mount_map(), request.path_map(), *request.mutable_instance(),
                           *request.mutable_archive_infos(), "", abort);
    }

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
    palisor::testing::BackedUpOracle backedUp;
    const std::string hostPassword = "Host-Own-Secret";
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
        EXPECT_NE(state["dbid"].asUInt64(), palisor::testing::BackedUpOracle::kDbid);
        EXPECT_NE(state["dbid"].asUInt64(), 0u);
        // Every archived log applied: Oracle asked for the next one after the first two.
        ASSERT_EQ(state["applied_logs"].size(), 3u);
        EXPECT_TRUE(state["recovered"].asBool());
        EXPECT_EQ(state["data_files"][0]["backup"].asString(), "NOT ACTIVE");

        for (const char* name : {"system01.dbf", "users01.dbf"}) {
            EXPECT_EQ(palisor::testing::readFile(restore.backedUp.target + "/" + name),
                      palisor::testing::readFile(restore.backedUp.backup + "/ORCL/" + name))
                << name;
        }
        ASSERT_EQ(state["data_files"].size(), 2u);
        EXPECT_EQ(state["data_files"][1]["name"].asString(), restore.backedUp.target + "/users01.dbf");
        EXPECT_EQ(palisor::testing::readFile(restore.backedUp.target + "/control01.ctl"),
                  palisor::testing::readFile(restore.backedUp.backup + "/ORCL/control01.ctl"));
        // The temp file switched to its target; the copies uncatalogued.
        ASSERT_EQ(state["temp_files"].size(), 1u);
        EXPECT_EQ(state["temp_files"][0]["name"].asString(), restore.backedUp.target + "/temp01.dbf");
        EXPECT_EQ(state["catalogued_copies"].size(), 0u);

        ASSERT_EQ(state["redo_groups"].size(), 2u);
        for (const auto& group : state["redo_groups"]) {
            const std::string name = "redo0" + std::to_string(group["group"].asUInt64()) + ".log";
            ASSERT_EQ(group["members"].size(), 1u);
            EXPECT_EQ(group["members"][0].asString(), restore.backedUp.target + "/" + name);
            EXPECT_TRUE(fs::exists(restore.backedUp.target + "/" + name));
        }
        EXPECT_EQ(palisor::testing::readFile(restore.hostPasswordFile()),
                  palisor::testing::fakePasswordFile(palisor::testing::BackedUpOracle::kPassword));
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
             r.instance.update([&](Json::Value& s) {
                 s["redo_groups"].append(palisor::testing::fakeRedoGroup(7, "UNUSED", r.backedUp.logs + "/x.log"));
             });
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
                EXPECT_NE(palisor::testing::readFile(restore.hostPasswordFile()),
                          palisor::testing::fakePasswordFile(restore.hostPassword));
            }
            EXPECT_EQ(palisor::testing::readFile(restore.hostPasswordFile()),
                      palisor::testing::fakePasswordFile(restore.hostPassword));
            expectNoTemporaryFiles();
        });
    }
}

TEST(RecoverOpenStepsTest, ThreeRedoGroupsAreMovedWithoutATemporaryGroup)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FullRestore restore;
        // A third group, numbered 5, in the backed-up database.
        auto& backedUp = restore.backedUp;
        std::ofstream(backedUp.backup + "/ORCL/redo05.log") << "redo copy";
        backedUp.request.mutable_instance()->add_redo_log()->set_path(backedUp.recorded + "/redo05.log");
        (*backedUp.request.mutable_path_map())[backedUp.recorded + "/redo05.log"] = backedUp.target + "/redo05.log";
        const std::string control = backedUp.backup + "/ORCL/control01.ctl";
        Json::Value copy;
        std::istringstream(palisor::testing::readFile(control)) >> copy;
        copy["database"]["redo_groups"].append(
            palisor::testing::fakeRedoGroup(5, "INACTIVE", backedUp.recorded + "/redo05.log"));
        std::ofstream(control, std::ios::trunc) << copy;

        RecoverStep steps = restore.steps();
        const auto& order = FullRestore::order();
        for (size_t i = 0; i + 2 < order.size(); ++i) {
            (steps.*order[i])();
        }
        const size_t before = restore.instance.executed().size();
        steps.ReCreateRedoGroup();

        const std::vector<std::string> executed = restore.instance.executed();
        for (size_t i = before; i < executed.size(); ++i) {
            EXPECT_EQ(executed[i].find("GROUP 6"), std::string::npos) << executed[i];
        }
        const Json::Value state = restore.instance.read();
        ASSERT_EQ(state["redo_groups"].size(), 3u);
        for (const auto& group : state["redo_groups"]) {
            const std::string name = "redo0" + std::to_string(group["group"].asUInt64()) + ".log";
            EXPECT_EQ(group["members"][0].asString(), backedUp.target + "/" + name);
        }
    });
}

TEST(RecoverOpenStepsTest, RestartsForManagedFilesRegistrationAndFlashback)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        FullRestore restore;
        auto& backedUp = restore.backedUp;
        // Managed files, flashback on when backed up, and a registration with srvctl on this host.
        backedUp.request.mutable_instance()->mutable_pfile_content()->append("*.db_create_file_dest='" +
                                                                             backedUp.recorded + "'\n");
        const std::string control = backedUp.backup + "/ORCL/control01.ctl";
        Json::Value copy;
        std::istringstream(palisor::testing::readFile(control)) >> copy;
        copy["database"]["flashback_on"] = "YES";
        std::ofstream(control, std::ios::trunc) << copy;
        restore.instance.update([](Json::Value& state) {
            state["srvctl_registry"]["ORCL"]["Database instance"] = "ORCL";
            state["srvctl_registry"]["ORCL"]["Disk Groups"] = "DATA";
        });
        {
            RecoverStep steps = restore.steps();
            for (const auto step : FullRestore::order()) {
                (steps.*step)();
            }
            EXPECT_TRUE(steps.statInfo().is_flashback);
            EXPECT_EQ(steps.statInfo().omf_str, "");
        }
        const Json::Value state = restore.instance.read();
        EXPECT_EQ(state["status"].asString(), "OPEN");
        EXPECT_EQ(state["flashback_on"].asString(), "YES");
        EXPECT_EQ(state["srvctl_registry"]["ORCL"]["Disk Groups"].asString(), "");
        EXPECT_EQ(state["spfile_parameters"]["db_create_file_dest"].asString(), "'" + backedUp.recorded + "'");
        // "_omf" was not set before the restore: disabled for the temp files, then reset.
        EXPECT_FALSE(state["spfile_parameters"].isMember("_omf")) << state["spfile_parameters"].toStyledString();
        const std::vector<std::string> executed = restore.instance.executed();
        EXPECT_NE(std::find(executed.begin(), executed.end(), "ALTER SYSTEM SET \"_omf\" = disabled SCOPE=SPFILE"),
                  executed.end());
    });
}

} // namespace
