#include "support/captured_log.h"
#include "support/fake_instance.h"

#include "rman.h"

#include <palisor/testing/command.h>
#include <palisor/testing/expect_error.h>
#include <palisor/testing/isolation.h>

#include <agent-backup-utils/utils/exception.h>
#include <orvik/grpc/log_msg_processor.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using agentbackuputils::exception::InternalError;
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
    std::ofstream(instance.home() + "/dbs/orapwORCL") << palisor::testing::fakePasswordFile("Ch4nge_on");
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
    instance.update([](Json::Value& state) {
        state["status"] = "MOUNTED";
        state["restricted"] = true;
    });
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

// The sample instance with a recording rman in its home's bin, the proxy as root.
class RecordingRmanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the proxy runs the tools of a home as root or as its owner";
        }
    }

    // Hands the whole home to `uid`, as the home of another account is.
    void handOver(uid_t uid) const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(instance.home())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
        }
        ASSERT_EQ(::chown(instance.home().c_str(), uid, uid), 0);
    }

    FakeInstance instance{"OPEN"};
    palisor::testing::RecordingRman rman{instance.home()};
    CapturedLog log;
};

// The owner of a home could otherwise put anything into its rman and have root run it.
TEST_F(RecordingRmanTest, TheToolsOfAHomeAnotherAccountOwnsRunAsThatAccount)
{
    const std::string other = std::to_string(palisor::testing::kUnprivilegedId);
    const struct {
        const char* home;
        std::optional<uid_t> owner;
        std::string identity;
    } cases[] = {
        {"owned by root", std::nullopt, "0 0 "},
        {"owned by another account", palisor::testing::kUnprivilegedId, other + " " + other + " " + other + "\n"}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.home);
        if (testCase.owner) {
            handOver(*testCase.owner);
        }
        RMAN(account("system", "manager")).add("LIST BACKUP;").runScript();
        ASSERT_TRUE(rman.ran());
        EXPECT_EQ(rman.identity().rfind(testCase.identity, 0), 0u) << rman.identity();
    }
    EXPECT_TRUE(log.contains("run [" + instance.home() + "/bin/rman] as uid " + other + ", the owner of [" +
                             instance.home() + "]"))
        << log.text();
}

TEST_F(RecordingRmanTest, ToolsThatRootOwnsButOthersCanChangeAreRefusedBeforeTheyRun)
{
    const std::string bin = instance.home() + "/bin";
    const struct {
        std::string part;
        mode_t mode;
    } cases[] = {{bin, 0777}, {bin, 0775}, {bin + "/rman", 0757}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.part);
        ASSERT_EQ(::chmod(testCase.part.c_str(), testCase.mode), 0);
        const std::string message = palisor::testing::messageOf<InternalError>(
            [&] { RMAN(account("system", "manager")).add("LIST BACKUP;").runScript(); });
        EXPECT_EQ(message,
                  "refusing to run [" + bin + "/rman] as root: [" + testCase.part + "] is writable by group or others");
        EXPECT_FALSE(rman.ran());
        ASSERT_EQ(::chmod(testCase.part.c_str(), 0755), 0);
    }
}

// A line feed would end the connect line, and RMAN would run the rest (HOST runs a shell command).
TEST_F(RecordingRmanTest, ControlCharactersInCredentialsOrScriptsAreRefusedBeforeRmanRuns)
{
    const std::string injected = "\nHOST 'touch /tmp/owned';";
    const struct {
        std::string user;
        std::string password;
        std::string script;
    } cases[] = {
        {"system", "manager" + injected, "LIST BACKUP;"},
        {"system" + injected, "manager", "LIST BACKUP;"},
        {"system", "manager\rHOST 'x';", "LIST BACKUP;"},
        {"system", std::string("man\0ager", 8), "LIST BACKUP;"},
        {"system", "man\tager", "LIST BACKUP;"},
        {"system",
         "man\x1b"
         "ager",
         "LIST BACKUP;"},
        {"system",
         "man\x7f"
         "ager",
         "LIST BACKUP;"},
        {"system", "manager", "LIST BACKUP;" + injected},
        {"system", "manager", std::string("LIST BACKUP;\0", 13)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.user + "/" + testCase.password + ":" + testCase.script);
        EXPECT_THROW(RMAN(account(testCase.user, testCase.password)).add(testCase.script).runScript(), InvalidArgument);
        EXPECT_THROW(RMAN(account(testCase.user, testCase.password)).runCmd(testCase.script), InvalidArgument);
        EXPECT_FALSE(rman.ran());
    }
    for (const std::string& bad :
         std::vector<std::string>{"/m/a\t.dbf", "/m/a\x01.dbf", std::string("/m/a\0.dbf", 9)}) {
        EXPECT_THROW(dbproxy::rmanscript::restoreControlfile(bad), InvalidArgument);
    }
    EXPECT_FALSE(log.contains("touch")) << log.text();
}

// A tool that echoes its input line by line puts its prompt between the lines of a secret.
TEST(RmanMaskingTest, EveryLineOfAMultiLineSecretIsMasked)
{
    const auto mask = [](const std::string& text) { return orvik::Grpc::LogMsgProcessor::MaskValue(text); };
    const struct {
        std::string secret;
        std::string output;
        std::string expected;
    } cases[] = {
        {"Sec-One", "RMAN> CONNECT \"Sec-One\" and Sec-One",
         "RMAN> CONNECT \"" + mask("Sec-One") + "\" and " + mask("Sec-One")},
        {"first-half\nsecond-half", "RMAN> \"first-half\nRMAN> second-half\"",
         "RMAN> \"" + mask("first-half") + "\nRMAN> " + mask("second-half") + "\""},
        {"first-half\r\nsecond-half", "echo first-half\r\nsecond-half", "echo " + mask("first-half\r\nsecond-half")},
        {"first-half\r\nsecond-half", "a first-half b\nc second-half",
         "a " + mask("first-half") + " b\nc " + mask("second-half")},
        {"", "nothing to hide", "nothing to hide"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(dbproxy::maskedSecret(testCase.output, testCase.secret), testCase.expected) << testCase.output;
    }
}

} // namespace
