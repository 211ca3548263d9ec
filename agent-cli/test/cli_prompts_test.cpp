/*
 * Drives the connect command through its questions on a pseudo terminal, as a person at a shell
 * would, and checks both the screen text and the requests that reach the scripted service. Each
 * test starts the service, then the tool, and waits for a prompt before typing its answer. Waiting
 * keeps the input in step with the question it is meant for. Runs without a terminal and the
 * removal of secrets from the command line are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_sandbox.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/scripted_command_service.h"
#include "support/pty_child.h"

using cli_test::cliArgv;
using cli_test::inSandbox;
using cli_test::inTerminalSandbox;
using cli_test::parse;
using cli_test::PtyChild;
using cli_test::runCli;
using cli_test::Strings;
using palisor::testing::CommandScript;
using palisor::testing::ScriptedCommandService;

namespace {

// Matched character for character; the backup question has no space after "default:", unlike the
// other two.
constexpr const char* kAuthenticate = "Authenticate? [y/n](default: y): ";
constexpr const char* kRetry = "Enter [y/n](default: y): ";
constexpr const char* kBackupNow = "Back up now? [y/n](default:y): ";

// The start of a terminal sequence that writes to the clipboard. It is planted in a name sent by
// the manager and must not reach the screen.
const std::string kEscape = "\x1b]52;c;";

// A login reply that reaches several branches of the summary: weekdays 1 and 5 print as Monday and
// Friday, hour 9 and minute 30 as 09:30, and of the five volumes the first three are shown,
// followed by "...".
Json::Value loginReply()
{
    Json::Value login = parse(R"({"OVXName": "manager", "ovx_ip": "10.0.0.2", "DPName": "dp-one",
        "dp_ip": "10.1.1.1", "backup_type": 2, "tmp_dp_pub_key": "pub", "Task": [
        {"schedule": {"schedule_type": 1, "run_hour": 9, "run_min": 30, "repeat_type": 2, "run_weekday": [1, 5]},
         "agent_scope": {"source_type": 3, "custom_volume": ["/", "/a", "/b", "/c", "/d"]}},
        {"schedule": {"schedule_type": 0}, "agent_scope": {"source_type": 2}}]})");
    // Set after parsing, because JSON does not allow a raw escape character inside a string.
    login["PlanName"] = "night" + kEscape + "ly";
    return login;
}

// Includes a reply for backup_now, which a run requests only after a yes to the last question.
CommandScript signInScript()
{
    const Json::Value notConnected = parse(R"({"status": 4096})");
    return {{"get_connection_info", {notConnected}},
            {"get_status", {notConnected}},
            {"ksr_login", {loginReply()}},
            {"create_device", {parse("{}")}},
            {"backup_now", {parse("{}")}}};
}

// The plan name reads "nightly": the whole planted sequence is gone, not just its escape
// character, and the text around it is joined.
const std::string kSummary = "\n[Summary]:\n"
                             "Management server: manager(10.0.0.2)\n"
                             "Backup server: dp-one(10.1.1.1)\n"
                             "Backup type: PC\n"
                             "Applied plan: nightly\n"
                             "Backup plan:\n"
                             "\t Task 1:\n"
                             "\t\t Scheduled backup: Weekly (Monday, Friday every 09:30)\n"
                             "\t\t Backup scope: Specified volumes (/, /a, /b...)\n"
                             "\t Task 2:\n"
                             "\t\t Scheduled backup: No backup schedule\n"
                             "\t\t Backup scope: System volume\n";

} // namespace

// Answers are accepted in any letter case, an empty line means yes for both questions, and any
// other word brings the repeat text. Declining is a normal end with status 0.
TEST(AgentCliPrompts, YesNoAnswers)
{
    const struct {
        const char* name;
        std::string authenticate;
        // Empty when the run ends before the second question; the test then does not wait for it.
        std::string backupNow;
        // The actions expected after the login. A no to the sign-in leaves this empty, so nothing
        // is registered.
        Strings tail;
        const char* last;
    } cases[] = {
        {"YES after an answer that is no choice", "ja\nYES\n", "N\n", {"create_device"}, "Connected\n"},
        {"empty lines take the default", "\n", "\n", {"create_device", "backup_now"}, "Connected\n"},
        {"Yes, then no", "Yes\n", "no\n", {"create_device"}, "Connected\n"},
        {"declined", "n\n", "", {}, "Cancel sign-in\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inTerminalSandbox([&] {
            const ScriptedCommandService service(signInScript());
            // The address and the key are given as options, so the first question is the one about
            // signing in.
            PtyChild cli(cliArgv({"-m", "-a", "manager.example", "-k", "key-1"}));
            ASSERT_TRUE(cli.waitFor(kAuthenticate));
            cli.type(entry.authenticate);
            if (!entry.backupNow.empty()) {
                ASSERT_TRUE(cli.waitFor(kBackupNow));
                cli.type(entry.backupNow);
            }
            EXPECT_EQ(cli.wait(), 0) << cli.errors();
            const std::string out = cli.output();
            // The output must begin with exactly this text, so nothing may be printed before or
            // between the summary and the question.
            EXPECT_EQ(out.rfind("Connecting...\n" + kSummary + kAuthenticate, 0), 0u) << out;
            EXPECT_EQ(out.find(kEscape), std::string::npos) << "no clipboard writes from the manager's texts";
            // Both sides are conditions: the repeat text must be there for the case that starts
            // with "ja" and absent in all the others.
            EXPECT_EQ(out.find(kRetry) != std::string::npos, entry.authenticate.rfind("ja", 0) == 0) << out;
            EXPECT_NE(out.find(entry.last), std::string::npos) << out;
            Strings actions = {"get_connection_info", "redirect", "get_status", "ksr_login"};
            actions.insert(actions.end(), entry.tail.begin(), entry.tail.end());
            EXPECT_EQ(service.actions(), actions);
        });
    }
}

// End of input has two meanings. Before any answer it acts like an empty line and takes the
// default yes, so the run signs in and starts a backup. After a wrong answer, reading the repeated
// question fails and the sign-in is cancelled. Both runs end with status 0 and no error text.
TEST(AgentCliPrompts, EndOfInput)
{
    const struct {
        const char* name;
        // Typed before input ends; an answer that is no choice is followed by the repeat text.
        std::string answer;
        // Only the last action is compared; ksr_login means that no registration followed.
        const char* lastAction;
        const char* lastText;
    } cases[] = {
        {"nothing read: both questions take the default", "", "backup_now", "Connected\n"},
        {"ended after an answer that is no choice: only a yes signs in", "ja\n", "ksr_login", "Cancel sign-in\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inTerminalSandbox([&] {
            const ScriptedCommandService service(signInScript());
            PtyChild cli(cliArgv({"-m", "-a", "h", "-k", "k"}));
            ASSERT_TRUE(cli.waitFor(kAuthenticate));
            if (!entry.answer.empty()) {
                cli.type(entry.answer);
                // Waits until the wrong answer has been handled, so that the end of input meets
                // the repeated question.
                ASSERT_TRUE(cli.waitFor(kRetry));
            }
            // Ctrl-D ends the input only at the start of a line, which is why the typed answer has
            // its own newline. It is sent once: in the first case the second question finds the
            // input ended as well.
            cli.type("\x04");
            EXPECT_EQ(cli.wait(), 0) << cli.errors();
            EXPECT_EQ(cli.errors(), "");
            EXPECT_EQ(service.actions().back(), entry.lastAction);
            EXPECT_NE(cli.output().find(entry.lastText), std::string::npos) << cli.output();
        });
    }
}

// With neither option given, the tool asks for the address and then for the key, in that order.
TEST(AgentCliPrompts, AddressAndConnectKey)
{
    inTerminalSandbox([&] {
        const ScriptedCommandService service(signInScript());
        PtyChild cli(cliArgv({"-m"}));
        ASSERT_TRUE(cli.waitFor("Server address: "));
        cli.type("manager.example\n");
        ASSERT_TRUE(cli.waitFor("Connect key: "));
        // The prompt text alone is not enough: a key typed before the echo is off would be shown
        // by the terminal and fail the check below.
        ASSERT_TRUE(cli.waitEchoOff());
        cli.type("secret-key-1\n");
        ASSERT_TRUE(cli.waitFor(kAuthenticate));
        cli.type("n\n");
        EXPECT_EQ(cli.wait(), 0) << cli.errors();
        EXPECT_NE(cli.output().find("manager.example"), std::string::npos) << "the address is echoed";
        EXPECT_EQ(cli.output().find("secret-key-1"), std::string::npos) << "the key is not:\n" << cli.output();
        Json::Value login;
        for (const Json::Value& request : service.requests()) {
            if (request["action"] == "ksr_login") {
                // Keeps the last login request; if none was sent the value stays null and the
                // comparisons fail.
                login = request;
            }
        }
        EXPECT_EQ(login["address"], "manager.example");
        EXPECT_EQ(login["connect_key"], "secret-key-1");
    });
}

// Runs without a terminal. The address is given, so the key question is the first to be reached,
// and it ends the run with status 7 before any login.
TEST(AgentCliPrompts, ConnectKeyNeedsATerminal)
{
    inSandbox([&] {
        const ScriptedCommandService service(signInScript());
        const auto run = runCli({"-m", "-a", "h"});
        EXPECT_EQ(run.status, 7);
        EXPECT_EQ(run.err, "Couldn't retrieve prompt argument\n");
        EXPECT_EQ(service.actions().back(), "get_status") << "no login";
    });
}

// Covers both answers to the certificate question. A no ends with status 3, the status of a failed
// authentication, while a no to the later sign-in question ends with 0.
TEST(AgentCliPrompts, UntrustedCertificate)
{
    const std::string view = "\nYour connection is not secure\n"
                             "Confirm the following certificate to secure your connection.\n\n"
                             "Certificate information\n"
                             "\u2022 Name: CN=manager\n"
                             "\u2022 Issued by: CN=Issuer\n"
                             "\u2022 Expiration: 2031-03-07\n\n"
                             "Proceed anyway? (y/n, default y):\n";
    // The certificate date is padded with a space before the one-digit day; the view must turn
    // "Mar  7 10:00:00 2031 GMT" into 2031-03-07.
    const Json::Value untrusted = parse(R"({"error": {"code": 9, "certificate": {"subject": "CN=manager",
        "issuer": "CN=Issuer", "expire_date": "Mar  7 10:00:00 2031 GMT"}}})");
    for (const bool proceed : {false, true}) {
        SCOPED_TRACE(proceed ? "proceed" : "decline");
        inTerminalSandbox([&] {
            CommandScript script = signInScript();
            // The second reply is used only after a yes, when the login is repeated.
            script["ksr_login"] = {untrusted, loginReply()};
            const ScriptedCommandService service(script);
            PtyChild cli(cliArgv({"-m", "-a", "h", "-k", "k"}));
            ASSERT_TRUE(cli.waitFor("Proceed anyway? (y/n, default y):\n"));
            cli.type(proceed ? "y\n" : "no\n");
            if (proceed) {
                ASSERT_TRUE(cli.waitFor(kAuthenticate));
                // Ends the run without registering, as this test is only about the logins.
                cli.type("n\n");
            }
            EXPECT_EQ(cli.wait(), proceed ? 0 : 3);
            EXPECT_NE(cli.output().find(view), std::string::npos) << cli.output();
            Strings logins;
            for (const Json::Value& request : service.requests()) {
                if (request["action"] == "ksr_login") {
                    logins.push_back(request["ssl_allow_untrust"].asBool() ? "untrusted" : "verified");
                }
            }
            // A declined certificate must leave a single login; a second one would mean that the
            // answer was ignored.
            EXPECT_EQ(logins, proceed ? (Strings{"verified", "untrusted"}) : Strings{"verified"});
            if (!proceed) {
                EXPECT_EQ(cli.errors(), "\nCouldn't authenticate. Make sure your credentials are correct.\n");
            }
        });
    }
}

// Every local user can read a process's command line while it runs: the connect key and the proxy password given
// as options are gone from it once parsed, and still reach the service.
TEST(AgentCliPrompts, SecretOptionsLeaveTheCommandLine)
{
    // Both ways to write a value, as the next word and after "=", since each is overwritten by a
    // different branch.
    const Strings forms[] = {
        {"-m", "-a", "manager.example", "-k", "key-secret-1", "--proxy-ip=proxy.lan", "--proxy-user", "proxy-user",
         "--proxy-password", "proxy-secret-2"},
        {"-m", "-a", "manager.example", "--connect-key=key-secret-1", "--proxy-ip", "proxy.lan", "--proxy-user",
         "proxy-user", "--proxy-password=proxy-secret-2"},
    };
    for (const Strings& words : forms) {
        SCOPED_TRACE(words[3]);
        inTerminalSandbox([&] {
            const ScriptedCommandService service(signInScript());
            PtyChild cli(cliArgv(words));
            // At this question the options have been parsed and used for the login, and the
            // process is still running, so its command line can be read.
            ASSERT_TRUE(cli.waitFor(kAuthenticate));
            const std::string cmdline = "/proc/" + std::to_string(cli.pid()) + "/cmdline";
            // Read as another user, which is the access that the options have to be protected
            // from.
            palisor::testing::runAsUnprivileged([&] {
                const std::string seen = palisor::testing::readFile(cmdline);
                EXPECT_NE(seen.find("manager.example"), std::string::npos) << "the rest of the line stays";
                EXPECT_NE(seen.find("proxy-user"), std::string::npos) << seen;
                EXPECT_EQ(seen.find("key-secret-1"), std::string::npos) << seen;
                EXPECT_EQ(seen.find("proxy-secret-2"), std::string::npos) << seen;
            });
            cli.type("n\n");
            EXPECT_EQ(cli.wait(), 0) << cli.errors();
            // A local copy, so that both iterators of the search belong to the same vector and
            // stay valid afterwards.
            const std::vector<Json::Value> requests = service.requests();
            const auto login = std::find_if(requests.begin(), requests.end(), [](const Json::Value& request) {
                return request["action"] == "ksr_login";
            });
            ASSERT_NE(login, requests.end());
            // The values must be copied before the command line is overwritten; otherwise a row of
            // "x" would arrive here.
            EXPECT_EQ((*login)["connect_key"], "key-secret-1");
            EXPECT_EQ((*login)["proxy_info"]["password"], "proxy-secret-2");
        });
    }
}
