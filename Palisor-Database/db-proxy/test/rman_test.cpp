#include "support/captured_log.h"
#include "support/fake_instance.h"

#include <db-proxy/rman.h>

#include <palisor/testing/command.h>
#include <palisor/testing/expect_error.h>

#include <agent-backup-utils/utils/exception.h>
#include <orvik/grpc/log_msg_processor.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using agentbackuputils::exception::InvalidArgument;
using agentbackuputils::exception::RMANError;
using dbproxy::RMAN;
using Texts = std::vector<std::string>;
using Renames = std::vector<std::pair<std::string, std::string>>;

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

ipc::AuthInfo account(const std::string& user, const std::string& password)
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::ACCOUNT_AUTH);
    auth.set_user(user);
    auth.set_password(password);
    return auth;
}

Texts rmanExecuted(const FakeInstance& instance)
{
    const Json::Value state = instance.read();
    Texts texts;
    for (const auto& text : state["rman_executed"]) {
        texts.push_back(text.asString());
    }
    return texts;
}

// The sample instance with the fake rman in its home's bin.
class RmanTest : public ::testing::Test {
protected:
    RmanTest() { palisor::testing::installFakeOracleTools(instance.home(), PALISOR_FAKE_ORACLE_TOOL); }

    void failRman(int ora, const std::string& text)
    {
        instance.update([&](Json::Value& state) {
            state["rman_error"]["ora"] = ora;
            state["rman_error"]["text"] = text;
        });
    }

    FakeInstance instance{"OPEN"};
    CapturedLog log;
};

TEST_F(RmanTest, OsAuthenticationRunsTheScriptInARunBlock)
{
    RMAN(osAuth()).add("LIST BACKUP;").runScript();
    EXPECT_EQ(rmanExecuted(instance), Texts{"LIST BACKUP"});
    EXPECT_TRUE(log.contains("run command: " + instance.home() + "/bin/rman target / \n")) << log.text();
    EXPECT_TRUE(log.contains("run rman command: [LIST BACKUP;]")) << log.text();
    EXPECT_TRUE(log.contains("specification does not match any backup in the repository")) << log.text();
}

TEST_F(RmanTest, PiecesJoinWithoutSeparatorAndAnEmptyBodyStillRuns)
{
    RMAN rman(osAuth());
    rman.add("CROSSCHECK COPY;").add("LIST BACKUP;").runScript();
    EXPECT_EQ(rmanExecuted(instance), (Texts{"CROSSCHECK COPY", "LIST BACKUP"}));
    EXPECT_TRUE(log.contains("run rman command: [CROSSCHECK COPY;LIST BACKUP;]")) << log.text();
    rman.runScript();
    EXPECT_TRUE(log.contains("run rman command: []")) << log.text();
    EXPECT_EQ(rmanExecuted(instance).size(), 2u);
}

TEST_F(RmanTest, AccountAuthenticationConnectsOnStandardInputAndNeverShowsThePassword)
{
    RMAN(account("system", "manager")).add("LIST BACKUP;").runScript();
    EXPECT_EQ(rmanExecuted(instance), Texts{"LIST BACKUP"});
    EXPECT_TRUE(log.contains("run command: " + instance.home() + "/bin/rman \n")) << log.text();
    EXPECT_TRUE(log.contains("rman exec result: [")) << log.text();
    EXPECT_TRUE(log.contains("connected to target database: ORCL")) << log.text();

    // RMAN echoes its input, the connect line too; the failure text reaches a response.
    const std::string message =
        palisor::testing::messageOf<RMANError>([&] { RMAN(account("system", "Wr0ng-Secret")).runCmd("LIST BACKUP;"); });
    EXPECT_NE(message.find("ORA-01017"), std::string::npos) << message;
    EXPECT_EQ(message.find("Wr0ng-Secret"), std::string::npos) << message;

    // Where the password does show, in the command and in RMAN's echo of it, the core mask stands in.
    const std::string mask = orvik::Grpc::LogMsgProcessor::MaskValue("Wr0ng-Secret");
    const std::string echoed = palisor::testing::messageOf<RMANError>(
        [&] { RMAN(account("system", "Wr0ng-Secret")).runCmd("LIST BACKUP TAG 'Wr0ng-Secret';"); });
    EXPECT_NE(echoed.find("LIST BACKUP TAG '" + mask + "';"), std::string::npos) << echoed;
    EXPECT_TRUE(log.contains("run rman command: [LIST BACKUP TAG '" + mask + "';]")) << log.text();
    EXPECT_FALSE(log.contains("manager")) << log.text();
    EXPECT_FALSE(log.contains("Wr0ng-Secret")) << log.text();

    EXPECT_THROW(RMAN(account("sys\"tem", "manager")).runScript(), InvalidArgument);
}

TEST_F(RmanTest, SysConnectsAgainstThePasswordFile)
{
    std::filesystem::create_directories(instance.home() + "/dbs");
    std::ofstream(instance.home() + "/dbs/orapwORCL") << "Ch4nge_on\n";
    RMAN(account("SYS", "Ch4nge_on")).add("LIST BACKUP;").runScript();
    EXPECT_EQ(rmanExecuted(instance), Texts{"LIST BACKUP"});
    EXPECT_THROW(RMAN(account("sys", "manager")).add("LIST BACKUP;").runScript(), RMANError);
}

TEST_F(RmanTest, ErrorStackBecomesRmanErrorWithTheOracleNumber)
{
    const struct {
        int ora;
        int code;
    } cases[] = {{19870, 19870}, {0, 0}};
    for (const auto& testCase : cases) {
        failRman(testCase.ora, "error while restoring backup piece");
        try {
            RMAN(osAuth()).add("RESTORE DATABASE;").runScript();
            FAIL() << "failure not reported";
        } catch (const RMANError& error) {
            EXPECT_EQ(error.getErrorCode(), testCase.code);
            EXPECT_NE(std::string(error.what()).find("error while restoring backup piece"), std::string::npos);
        }
    }
}

TEST_F(RmanTest, AFailedRunKeepsTheBodyAndASuccessfulOneEmptiesIt)
{
    RMAN rman(osAuth());
    rman.add("LIST BACKUP;");
    failRman(19870, "x");
    EXPECT_THROW(rman.runScript(), RMANError);
    instance.update([](Json::Value& state) {
        state.removeMember("rman_error");
        state["rman_executed"] = Json::arrayValue;
    });
    rman.runScript();
    EXPECT_EQ(rmanExecuted(instance), Texts{"LIST BACKUP"});
    rman.runScript();
    EXPECT_EQ(rmanExecuted(instance), Texts{"LIST BACKUP"});
}

TEST_F(RmanTest, CommandsRunWithoutARunBlock)
{
    RMAN(osAuth()).runCmd(dbproxy::rmanscript::dropDatabase());
    EXPECT_EQ(rmanExecuted(instance), Texts{"DROP DATABASE NOPROMPT"});
}

TEST(RmanMissingTest, AMissingRmanFailsBeforeAnythingRuns)
{
    FakeInstance instance("OPEN");
    EXPECT_THROW(RMAN(osAuth()).add("LIST BACKUP;").runScript(), agentbackuputils::exception::FileNotExist);
}

TEST(RmanScriptTest, ScriptTexts)
{
    using namespace dbproxy::rmanscript;
    Renames data{{"/o/a.dbf", "/n/a.dbf"}};
    Renames temp;
    Renames none;
    const struct {
        std::string built;
        std::string expected;
    } cases[] = {
        {restoreDataFile({"/m/a.dbf"}, data, temp),
         " CATALOG DATAFILECOPY '/m/a.dbf';SET NEWNAME FOR DATAFILE '/o/a.dbf' TO '/n/a.dbf';allocate channel vc0 "
         "device type disk;RESTORE DATABASE;SWITCH DATAFILE ALL;SWITCH TEMPFILE ALL;"},
        {restoreDataFile({}, none, none),
         "allocate channel vc0 device type disk;RESTORE DATABASE;SWITCH DATAFILE ALL;SWITCH TEMPFILE ALL;"},
        {[] {
             Renames noData;
             Renames temps{{"/o/t.dbf", "/n/t.dbf"}};
             return restoreDataFile({"/m/a.dbf", "/m/b.dbf"}, noData, temps);
         }(),
         " CATALOG DATAFILECOPY '/m/a.dbf'; CATALOG DATAFILECOPY '/m/b.dbf';SET NEWNAME FOR TEMPFILE '/o/t.dbf' TO "
         "'/n/t.dbf';allocate channel vc0 device type disk;RESTORE DATABASE;SWITCH DATAFILE ALL;SWITCH TEMPFILE ALL;"},
        {restoreControlfile("/b/control.ctl"), "RESTORE CONTROLFILE FROM '/b/control.ctl';"},
        {deleteDataFileCopy({}), "CROSSCHECK COPY;"},
        {deleteDataFileCopy({"/m/a.dbf", "/m/b.dbf"}),
         "CROSSCHECK COPY; DELETE NOPROMPT DATAFILECOPY '/m/a.dbf'; DELETE NOPROMPT DATAFILECOPY '/m/b.dbf';"},
        {dropDatabase(), "DROP DATABASE NOPROMPT;"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.built, testCase.expected);
    }
}

TEST(RmanScriptTest, PathsRmanCannotQuoteAreRefusedByEveryBuilder)
{
    using namespace dbproxy::rmanscript;
    for (const std::string bad : {"/m/it's.dbf", "/m/a\n.dbf", "/m/a\r.dbf"}) {
        Renames none;
        Renames badData{{"/o/a.dbf", bad}};
        Renames badTemp{{bad, "/n/t.dbf"}};
        EXPECT_THROW(restoreDataFile({bad}, none, none), InvalidArgument);
        EXPECT_THROW(restoreDataFile({}, badData, none), InvalidArgument);
        EXPECT_THROW(restoreDataFile({}, none, badTemp), InvalidArgument);
        EXPECT_THROW(restoreControlfile(bad), InvalidArgument);
        EXPECT_THROW(deleteDataFileCopy({"/m/ok.dbf", bad}), InvalidArgument);
    }
}

TEST_F(RmanTest, FakeSqlplusPrintsTheReleaseOfTheHome)
{
    instance.update([](Json::Value& state) { state["version"] = "12.2.0.1.0"; });
    const auto output = palisor::testing::runCommand({instance.home() + "/bin/sqlplus", "-v"});
    EXPECT_EQ(output.status, 0);
    EXPECT_NE(output.out.find("SQL*Plus: Release 12.2.0.0.0 - Production"), std::string::npos) << output.out;
}

} // namespace
