#include <kst-utils/cmd-runner.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/fake_bin.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ex = agentbackuputils::exception;
using palisor::testing::FakeBin;

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

const std::string kBanner = "Recovery Manager: Release 19.0.0.0.0 - Production\n\n";

// The proxy ignores SIGPIPE; a tool that has gone is a failed write there, as here.
class CommandRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(log.ready());
    }

    FakeBin tools{{"rman", "srvctl", "nid"}, FakeBin::Placement::OracleHome};
    CapturedLog log;
};

std::string rmanOutput(const std::string& fakeOutput)
{
    FakeBin tools({"rman"}, FakeBin::Placement::OracleHome);
    tools.answer("rman", 0, fakeOutput);
    KSTUtils::RMANCommand rman({"target", "/"});
    rman.execute();
    rman.input("list backup;\n");
    return rman.parseOutput(1);
}

} // namespace

TEST_F(CommandRunnerTest, RmanOutputIsCutToTheFirstCommandOrRaisedAsItsError)
{
    const std::string stack = "RMAN-03002: failure of list command\nORA-01031: insufficient privileges\n";
    try {
        rmanOutput(kBanner + "RMAN> \n" + KSTUtils::RMAN_ERROR_PATTERN + stack + "ORA-00942: x\n");
        ADD_FAILURE() << "the error banner must throw";
    } catch (const ex::RMANError& e) {
        EXPECT_EQ(e.getErrorCode(), 1031);
        EXPECT_EQ(std::string(e.what()), stack + "ORA-00942: x\n");
    }
    try {
        rmanOutput(kBanner + KSTUtils::RMAN_ERROR_PATTERN + "RMAN-03002: failure\n");
        ADD_FAILURE() << "the error banner must throw";
    } catch (const ex::RMANError& e) {
        EXPECT_EQ(e.getErrorCode(), 0);
    }

    const struct {
        std::string output;
        std::string result;
        bool warned;
    } cases[] = {
        {kBanner +
             "connected to target database: ORCL\n\nRMAN> \nline one\nline two\n\nRMAN> \nRecovery Manager complete.\n",
         "line one\nline two\n\n", false},
        {kBanner + "no prompt at all\n", kBanner + "no prompt at all\n", true},
        {"RMAN>", "", true},
        {"RMAN> \nonly one prompt\n", "only one prompt\n", false},
    };
    for (const auto& row : cases) {
        CapturedLog rowLog;
        EXPECT_EQ(rmanOutput(row.output), row.result) << row.output;
        EXPECT_EQ(rowLog.contains("Not found rman label"), row.warned) << row.output;
    }
}

TEST_F(CommandRunnerTest, RmanGetsItsInputThenExitAndTheHomeEnvironment)
{
    // Like rman, the fake reads commands until the exit command.
    tools.act("rman", "while read -r line; do echo \"$line\" >> \"$dir/stdin\"; [ \"$line\" = Exit ] && break; done; "
                      "printf '%s|%s|%s' \"$ORACLE_HOME\" \"$ORACLE_SID\" \"$LD_LIBRARY_PATH\"");
    KSTUtils::RMANCommand rman(tools.home(), "orcl", {"target", "sys/Secret#1@db"});
    rman.execute();
    rman.input("exit;\n");
    const std::string printed = rman.parseOutput(1);
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    EXPECT_EQ(printed, tools.home() + "|orcl|" + tools.home() + "/lib:" + (libraryPath ? libraryPath : ""));
    EXPECT_EQ(palisor::testing::readFile(tools.path() + "/stdin"), "exit;\nExit\n");
    EXPECT_TRUE(log.contains("run command: " + tools.path() + "/rman target sys/")) << log.text();
    EXPECT_FALSE(log.contains("Secret#1")) << "the password never reaches the log";
    EXPECT_EQ(KSTUtils::RMANCommand::initParam("/u01/home", {"a"}),
              (std::vector<std::string>{"/u01/home/bin/rman", "a"}));
}

TEST_F(CommandRunnerTest, OutputIsReadWholeAndOnlyTheFirstOutputIsBounded)
{
    // 20 KB with NUL bytes: several reads, nothing lost.
    tools.act("srvctl", "i=0; while [ $i -lt 2048 ]; do printf 'abc\\000defgh'; i=$((i+1)); done; exit 0");
    KSTUtils::Command big({tools.path() + "/srvctl"});
    big.execute();
    std::string expected;
    for (int i = 0; i < 2048; ++i) {
        expected += std::string("abc\0defgh", 9);
    }
    EXPECT_EQ(big.parseOutput(5), expected);
    EXPECT_EQ(big.wait(2000), 0);

    tools.act("nid", "exec sleep 3");
    KSTUtils::Command silent({tools.path() + "/nid"});
    silent.execute();
    try {
        silent.parseOutput(0);
        ADD_FAILURE() << "a silent tool must time out";
    } catch (const ex::Timeout& e) {
        EXPECT_STREQ(e.what(), "read pipe timeout");
    }
    silent.end();
    silent.end();

    EXPECT_THROW(KSTUtils::Command({tools.path() + "/missing"}).execute(), ex::FileNotExist);
}

TEST_F(CommandRunnerTest, WritingToAToolThatHasGoneIsLoggedNotFatal)
{
    tools.act("nid", "exit 0");
    KSTUtils::Command gone({tools.path() + "/nid"});
    gone.execute();
    gone.wait(5000);
    gone.input(std::string(1 << 16, 'x'));
    EXPECT_TRUE(log.contains("Received SIGPIPE signal")) << log.text();
    EXPECT_TRUE(log.contains("write pipe failed")) << log.text();
}

TEST_F(CommandRunnerTest, SrvctlConfigLinesBecomeJsonMembers)
{
    tools.answer("srvctl", 0,
                 "Database unique name: orcl\nOracle home: /u01/app/oracle\nSpfile: +DATA/ORCL/spfile.ora\n"
                 "Start-up options: open\nDatabase name:   orcl2\nEndpoints: TCP:1521:host\nno colon here\n");
    KSTUtils::SrvctlCommand config(tools.home(), {"config", "database", "-d", "orcl"});
    config.execute();
    const Json::Value json = config.parseOutputJson(1);
    EXPECT_EQ(json["Database unique name"].asString(), "orcl");
    EXPECT_EQ(json["Spfile"].asString(), "+DATA/ORCL/spfile.ora");
    EXPECT_EQ(json["Database name"].asString(), "orcl2");
    EXPECT_EQ(json["Endpoints"].asString(), "TCP:1521:host");
    EXPECT_FALSE(json.isMember("Start-up options"));
    EXPECT_EQ(json.size(), 5u);

    tools.answer("srvctl", 0, "nothing to see\n");
    KSTUtils::SrvctlCommand empty(tools.home(), {"config", "database"});
    empty.execute();
    EXPECT_THROW(empty.parseOutputJson(1), ex::ParseError);

    KSTUtils::SrvctlCommand status(tools.home(), {"status", "database"});
    try {
        status.parseOutputJson(1);
        ADD_FAILURE() << "only the config verb is understood";
    } catch (const ex::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("Not handle commnad, [" + tools.path() + "/srvctl status database]"),
                  std::string::npos);
    }
}

TEST_F(CommandRunnerTest, InteractiveToolIsReadUpToItsPromptsAndSilence)
{
    // The prompt's two halves arrive in separate writes.
    tools.act("nid", "printf 'DBNEWID: Release 19\\nPass'; sleep 0.2; printf 'word: '; read pw; "
                     "printf 'Change database ID? (Y/[N]) => '; read yes; echo \"got $pw $yes\"; "
                     "printf 'asks again: '; exec sleep 5");
    KSTUtils::OracleInteractiveCommand nid({"nid", "target=/"});
    nid.execute();
    EXPECT_EQ(nid.parseOutputWithEndString("Password: ", 2), "DBNEWID: Release 19\nPassword: ");
    nid.input("pw1\n");
    EXPECT_EQ(nid.parseOutputWithEndString("(Y/[N]) => ", 2), "Change database ID? (Y/[N]) => ");
    nid.input("Y\n");
    EXPECT_EQ(nid.parseOutput(1), "got pw1 Y\nasks again: ");
    nid.end();
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"nid target=/"});

    EXPECT_THROW(KSTUtils::OracleInteractiveCommand(std::vector<std::string>{}), ex::InvalidArgument);
}
