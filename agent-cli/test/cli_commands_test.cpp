/*
 * Runs the command line tool in a sandbox against a scripted command service and checks four
 * things: the exit status, standard output, standard error and the ordered actions that the
 * service received. A script maps an action to its list of replies; tests start from one of two
 * base scripts and replace single entries to reach a branch. The service object has to exist
 * before the tool runs and stay alive until its requests are checked. The action list shows how
 * far a run got before it stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_sandbox.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/scripted_command_service.h"

using cli_test::inSandbox;
using cli_test::kLogHint;
using cli_test::kUsage;
using cli_test::parse;
using cli_test::runCli;
using cli_test::Strings;
using palisor::testing::CommandScript;
using palisor::testing::ScriptedCommandService;

namespace {

const Json::Value kConnection = parse(R"({"status": 8192, "connection": {"dp_name": "dp-one", "dp_ip": "10.1.1.1"}})");
// A next backup time of 0 is shown as "-". The last backup time 1800000000 is 2027-01-15 08:00 in
// UTC, the text that the first view expects.
const Json::Value kIdle = parse(R"({"status": 8194, "content": {"connected": true, "next_backup_time": 0,
    "last_backup_result": {"last_backup_time": 1800000000, "last_backup_status": 2}}})");
// Answers both get_connection_info and get_status in the sign-in script.
const Json::Value kNotConnected = parse(R"({"status": 4096, "content": {"connected": false}})");
// The login reply is sent on in create_device. Its dp_ip appears in no other reply of the sign-in
// script, so a request that carries it must have taken it from here.
const Json::Value kLogin = parse(R"({"OVXName": "manager", "ovx_ip": "10.0.0.2", "DPName": "dp-one",
    "dp_ip": "10.1.1.1", "tmp_dp_pub_key": "pub", "backup_type": 1, "PlanName": "nightly", "Task": []})");

// Has no reply for ksr_login: connect runs against this script are expected to stop after
// get_status.
CommandScript connectedScript()
{
    return {{"get_connection_info", {kConnection}}, {"get_status", {kIdle}}, {"get_portal_link", {parse("{}")}}};
}

// An agent without a manager connection that logs in and registers.
CommandScript signInScript()
{
    // Holds no reply for "redirect", although runs against this script send it; they are expected
    // to go on to get_status all the same.
    return {{"get_connection_info", {kNotConnected}},
            {"get_status", {kNotConnected}},
            {"ksr_login", {kLogin}},
            {"create_device", {parse("{}")}},
            {"backup_now", {parse("{}")}}};
}

// Returns a copy of the nth request with this action, counted from 0 among the requests of that
// action alone; requests with other actions do not move the count.
Json::Value requestOf(const ScriptedCommandService& service, const std::string& action, size_t nth = 0)
{
    for (const Json::Value& request : service.requests()) {
        // The counter drops only on a matching action, because && skips the right side otherwise.
        // With nth = 1 the first match sees 1 and leaves 0, and the second match sees 0 and is
        // returned, so the count never wraps.
        if (request["action"].asString() == action && nth-- == 0) {
            return request;
        }
    }
    // Too few matches give a null value, which equals none of the expected objects or strings, so
    // the caller's comparison fails.
    return Json::Value();
}

} // namespace

// No command, an option alone, two commands or a parse error all end the same way: status 1 and
// the usage text on standard output. Only parse errors add a message on standard error.
TEST(AgentCliEntry, WordsThatChooseNoSingleCommand)
{
    const struct {
        Strings words;
        // Empty means that standard error must be empty; otherwise this text must occur somewhere
        // in it.
        std::string err;
    } cases[] = {
        {{}, ""},
        {{"-r"}, ""},
        {{"-q"}, ""},
        {{"-m", "-s"}, ""},
        {{"-s", "-v"}, ""},
        {{"-s", "-s"}, "Argument 'status': Expect 0 argument(s)\n"},
        {{"-x"}, "'-x' is not a valid argument"},
        {{"-s", "word", "-v"}, "'-v' is not a valid positional argument"},
    };
    inSandbox([&] {
        // One service covers all the cases, so the connection count at the end speaks for every
        // run together.
        const ScriptedCommandService service(connectedScript());
        for (const auto& entry : cases) {
            const auto run = runCli(entry.words);
            const std::string words = ::testing::PrintToString(entry.words);
            EXPECT_EQ(run.status, 1) << words;
            EXPECT_EQ(run.out, kUsage) << words;
            if (entry.err.empty()) {
                EXPECT_EQ(run.err, "") << words;
            } else {
                // Only a part of the message is compared, so text that the parser puts around it
                // does not matter.
                EXPECT_NE(run.err.find(entry.err), std::string::npos) << words << ": " << run.err;
            }
        }
        // A wrong command line has to be refused before the service check, which would otherwise
        // count as a connection here.
        EXPECT_EQ(service.connections(), 0u) << "nothing reaches the service";
    });
}

// No scripted service is started in this sandbox, so nothing answers. Even version and help end
// with status 2, because the service check comes before the command itself, and -q does not
// silence the error.
TEST(AgentCliEntry, ServiceNotRunning)
{
    inSandbox([&] {
        for (const Strings& words : {Strings{"-s"}, Strings{"-v"}, Strings{"-h"}, Strings{"-m", "-q"}}) {
            const auto run = runCli(words);
            EXPECT_EQ(run.status, 2) << words[0];
            EXPECT_EQ(run.out, "") << words[0];
            EXPECT_EQ(run.err, "Couldn't access zelmora-backupd\n") << words[0];
        }
    });
}

// The quiet option suppresses the help text but not the version line. Both commands need a service
// that answers, although they show nothing from it.
TEST(AgentCliEntry, VersionAndHelp)
{
    inSandbox([&] {
        const ScriptedCommandService service(connectedScript());
        for (const Strings& words : {Strings{"-v"}, Strings{"--version", "-q"}}) {
            const auto run = runCli(words);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "Palisor agent for Linux: 2.1.0-0818\n") << "also quiet";
        }
        const auto help = runCli({"-h"});
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 compares only at the start of the text, so this is a prefix test:
        // the usage line and the first command must open the output.
        EXPECT_EQ(help.out.rfind("usage: palisor-agent-cli COMMAND [OPTION...]\n\nCOMMAND\n\t-m, --KRN\n", 0), 0u)
            << help.out;
        EXPECT_NE(help.out.find("\t-a --address\n\t\tserver address\n"), std::string::npos);
        EXPECT_EQ(help.out.find("reload"), std::string::npos);
        const auto quiet = runCli({"-h", "-q"});
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.out, "");
        // Four runs, two for the version and two for help, make four requests in all.
        EXPECT_EQ(service.actions(),
                  (Strings{"get_connection_info", "get_connection_info", "get_connection_info", "get_connection_info"}))
            << "each runs the service check alone";
    });
}

// Feeds one get_status reply per case and compares the complete output. Sizes are in powers of
// 1024: 1610612736 bytes print as 1.50 GB and 13107200 bytes per second as 12.50 MB/s. The next
// backup time 1800003600 prints as 09:00 in the idle view without a connection, but as "-" while a
// backup runs.
TEST(AgentCliStatus, Views)
{
    const struct {
        const char* name;
        Json::Value status;
        // The part between the server address line and the log hint, with the blank line that
        // closes it.
        std::string lines;
    } cases[] = {
        {"idle, last backup successful", kIdle,
         "Last backup: 2027-01-15 08:00 \t\t Next backup:  - \nService status: Idle - Successful\n\n"},
        {"backing up with a next backup time",
         parse(R"({"status": 12288, "content": {"connected": true, "next_backup_time": 1800003600,
                   "transfer": {"transfer": 1610612736, "total": 10737418240, "speed": 13107200}}})"),
         "Last backup:  -            \t\t Next backup:  - \n"
         "Service status: Backing up... - 1.50 GB / 10.00 GB (12.50 MB/s)\n\n"},
        {"waiting to resume, no data moving",
         parse(R"({"status": 12288, "content": {"connected": true, "resume_time": 1800000900,
                   "transfer": {"transfer": 0, "total": 0, "speed": 0}}})"),
         "Last backup:  -            \t\t Next backup:  - \n"
         "Service status: Paused - Waiting to resume until 2027-01-15 08:15\n\n"},
        {"idle with the data folder full", parse(R"({"status": 8192, "content": {"connected": true,
                   "error": {"code": 31}}})"),
         "Last backup:  -            \t\t Next backup:  - \n"
         "Service status: Error - Insufficient storage space on either the backup server or the local device.\n\n"},
        {"idle while the plan cannot be stored", parse(R"({"status": 8192, "content": {"connected": true,
                   "error": {"code": 32, "reason": "attempt to write a readonly database"}}})"),
         "Last backup:  -            \t\t Next backup:  - \n"
         "Service status: Error - The backup plan could not be saved on this device (attempt to write a readonly "
         "database). Backups wait until it can be saved.\n\n"},
        {"idle without a connection",
         parse(R"({"status": 8192, "content": {"connected": false, "next_backup_time": 1800003600}})"),
         "Last backup:  -            \t\t Next backup: 2027-01-15 09:00\n"
         "Service status: Error - Connection error. Check your Internet connection.\n\n"},
        {"error state", parse(R"({"status": 61440, "content": {"error": {"code": 17}}})"),
         "Last backup:  -            \t\t Next backup:  - \n"
         "Service status: Error - Incorrect device time. Sync the device's time before the next backup.\n\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inSandbox([&] {
            CommandScript script = connectedScript();
            // Only the status reply changes; the address line still comes from the connection
            // reply, so it is the same in all cases.
            script["get_status"] = {entry.status};
            const ScriptedCommandService service(script);
            // A plain word after -s is accepted and changes nothing in the output.
            const auto run = runCli({"-s", "ignored-word"});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out,
                      "Server address: dp-one(10.1.1.1)\n" + entry.lines + kLogHint + "Retrieved service status\n");
            // The first get_connection_info is the service check that the version and help runs
            // make too; the view asks for it once more after the status.
            EXPECT_EQ(service.actions(),
                      (Strings{"get_connection_info", "get_status", "get_connection_info", "get_portal_link"}));
        });
    }
}

// The status command on a device that is not connected also clears a sign-in that may be pending:
// the cancel request goes out after the service check and before get_status. The run then ends
// with status 5 and prints no view.
TEST(AgentCliStatus, NotConnectedCancelsPendingSignIn)
{
    inSandbox([&] {
        const ScriptedCommandService service(signInScript());
        const auto run = runCli({"-s"});
        EXPECT_EQ(run.status, 5);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Cannot connect to KRN.\n");
        EXPECT_EQ(service.actions(), (Strings{"get_connection_info", "redirect", "get_status"}));
        // The whole request is compared, so a missing field and an additional one both fail.
        EXPECT_EQ(requestOf(service, "redirect"), parse(R"({"action": "redirect", "synchronization": true,
                                                           "content": {"type": "auth", "subaction": "cancel_auth"}})"));
    });
}

// Quiet connect runs ask nothing and print nothing on standard output; the result shows only in
// the status and on standard error. A key missing from the options is a syntax error here, status
// 1, while the same run without -q tries to prompt for it.
TEST(AgentCliConnect, QuietRuns)
{
    const struct {
        const char* name;
        Strings words;
        // Each case builds its own script, so a changed reply in one does not reach the others.
        CommandScript script;
        int status;
        // Compared exactly. A refused login or registration prints two messages, first the cause
        // taken from the error code and then the general one about authentication.
        std::string err;
        // The complete sequence. It ends at the request whose reply stopped the run: a refused
        // login is not followed by create_device.
        Strings actions;
    } cases[] = {
        {"address without key",
         {"-m", "-q", "-a", "h"},
         signInScript(),
         1,
         "Incorrect command syntax.\n",
         {"get_connection_info", "redirect", "get_status"}},
        {"already connected",
         {"-m", "-q", "-a", "h", "-k", "k"},
         connectedScript(),
         6,
         "Already connected.\n",
         {"get_connection_info", "get_status"}},
        {"reauthentication while connected",
         {"-m", "-q", "--reauth", "-a", "h", "-k", "k"},
         connectedScript(),
         14,
         "Unable to reauthenticate while the device is in a protected state.\n",
         {"get_connection_info", "get_status"}},
        {"signed in and registered",
         {"-m", "-q", "-a", "h", "-k", "k"},
         signInScript(),
         0,
         "",
         {"get_connection_info", "redirect", "get_status", "ksr_login", "create_device"}},
        {"login refused",
         {"-m", "-q", "-a", "h", "-k", "k"},
         [] {
             CommandScript script = signInScript();
             // An error object in place of the login data makes the login fail; code 28 selects
             // the message about the connect key.
             script["ksr_login"] = {parse(R"({"error": {"code": 28}})")};
             return script;
         }(),
         3,
         "Invalid connect key. Check the key value in KRN.\nCouldn't authenticate. Make sure your credentials are "
         "correct.\n",
         {"get_connection_info", "redirect", "get_status", "ksr_login"}},
        // The service's stop ended the key check: no failed authentication, and the service is going away.
        {"login ended by the service's stop",
         {"-m", "-q", "-a", "h", "-k", "k"},
         [] {
             CommandScript script = signInScript();
             // With ended_by_stop set, the run returns 2, the status of a service that cannot be
             // reached, instead of 3. Only the message of code 5 is printed, without the one about
             // credentials.
             script["ksr_login"] = {parse(R"({"error": {"code": 5, "ended_by_stop": true}})")};
             return script;
         }(),
         2,
         "Connection error. Check your Internet connection.\n",
         {"get_connection_info", "redirect", "get_status", "ksr_login"}},
        {"registration refused",
         {"-m", "-q", "-a", "h", "-k", "k"},
         [] {
             CommandScript script = signInScript();
             // The installer_url of the reply is put in parentheses into the message, so the user
             // sees where to get the other version.
             script["create_device"] = {parse(R"({"error": {"code": 6, "installer_url": "https://dl.example/a"}})")};
             return script;
         }(),
         3,
         "The current agent version is outdated. Download a compatible agent version (https://dl.example/a) and "
         "install it.\nCouldn't authenticate. Make sure your credentials are correct.\n",
         {"get_connection_info", "redirect", "get_status", "ksr_login", "create_device"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inSandbox([&] {
            const ScriptedCommandService service(entry.script);
            const auto run = runCli(entry.words);
            EXPECT_EQ(run.status, entry.status);
            EXPECT_EQ(run.out, "") << "quiet";
            EXPECT_EQ(run.err, entry.err);
            // Order and repetitions count, since both lists are compared element by element.
            EXPECT_EQ(service.actions(), entry.actions);
        });
    }
}

// Counterpart of the refused reauthentication above: there the idle status without an error ends
// with status 14, here an error in the status lets --reauth through to login and registration.
TEST(AgentCliConnect, ReauthenticationWhenTheConnectionFailed)
{
    inSandbox([&] {
        CommandScript script = signInScript();
        // "connected" is true here as well; the error object is what sets this reply apart from
        // the refused case.
        script["get_status"] = {parse(R"({"status": 8192, "content": {"connected": true, "error": {"code": 5}}})")};
        const ScriptedCommandService service(script);
        EXPECT_EQ(runCli({"-m", "-q", "--reauth", "-a", "h", "-k", "k"}).status, 0);
        EXPECT_EQ(requestOf(service, "create_device")["dp_ip"], "10.1.1.1") << "the login reply goes back whole";
    });
}

// Checks how the proxy options become the proxy_info of the login request. The address decides:
// without it the port and the user are dropped and use_proxy is false. With the address alone, the
// port becomes 8080 and the user and password are null.
TEST(AgentCliConnect, LoginRequests)
{
    const struct {
        const char* name;
        Strings options;
        // The expected proxy_info as JSON text. In the last case "3128x" becomes the number 3128,
        // so the digits before the first other character are used, and a user with a password sets
        // active_auth.
        const char* proxy;
    } cases[] = {
        {"no proxy", {}, R"({"use_proxy": false})"},
        {"port without address", {"--proxy-port", "3128", "--proxy-user", "u"}, R"({"use_proxy": false})"},
        {"address only",
         {"--proxy-ip", "proxy.lan"},
         R"({"use_proxy": true, "url": "proxy.lan", "port": 8080, "username": null, "password": null,
             "active_auth": false})"},
        {"everything",
         {"--proxy-ip=proxy.lan", "--proxy-port", "3128x", "--proxy-user", "u", "--proxy-password", "p"},
         R"({"use_proxy": true, "url": "proxy.lan", "port": 3128, "username": "u", "password": "p",
             "active_auth": true})"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inSandbox([&] {
            const ScriptedCommandService service(signInScript());
            Strings words = {"-m", "-q", "-a", "manager.example", "-k", "key-1"};
            // The case's options come after the complete connect command, so the address and the
            // key are the same in each request.
            words.insert(words.end(), entry.options.begin(), entry.options.end());
            EXPECT_EQ(runCli(words).status, 0);
            Json::Value expected = parse(R"({"action": "ksr_login", "address": "manager.example",
                                             "connect_key": "key-1", "ssl_allow_untrust": false})");
            // Added to the common fields before the comparison, which covers the whole request and
            // not just the proxy part.
            expected["proxy_info"] = parse(entry.proxy);
            EXPECT_EQ(requestOf(service, "ksr_login"), expected);
        });
    }
}

// A quiet run cannot ask about an untrusted certificate, so it repeats the login with
// ssl_allow_untrust set and goes on to register. The terminal run asks first and repeats the login
// only after a yes.
TEST(AgentCliConnect, UntrustedCertificateWhenQuiet)
{
    inSandbox([&] {
        CommandScript script = signInScript();
        // The replies are used in order: the first login gets the certificate error and the second
        // one the login data.
        script["ksr_login"] = {parse(R"({"error": {"code": 9, "certificate": {"subject": "CN=m"}}})"), kLogin};
        const ScriptedCommandService service(script);
        const auto run = runCli({"-m", "-q", "-a", "h", "-k", "k"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(service.actions(), (Strings{"get_connection_info", "redirect", "get_status", "ksr_login", "ksr_login",
                                              "create_device"}));
        // The first attempt must always ask for a verified certificate; the permission appears
        // only in the repeated request.
        EXPECT_EQ(requestOf(service, "ksr_login", 0)["ssl_allow_untrust"], false);
        EXPECT_EQ(requestOf(service, "ksr_login", 1)["ssl_allow_untrust"], true);
    });
}

// A listener that another user put at the socket's path is never sent a request.
TEST(AgentCliConnect, ListenerOfAnotherUserIsRefused)
{
    // The refusal looks to the user like a service that is not running: same status 2 and same
    // message.
    inSandbox([&] {
        palisor::testing::runAsUnprivileged([&] {
            const ScriptedCommandService foreign(signInScript());
            const auto run = runCli({"-m", "-q", "-a", "h", "-k", "key-1"});
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "Couldn't access zelmora-backupd\n");
            // Checks requests and not connections: the tool may connect to find out who listens,
            // but the key must not be sent.
            EXPECT_TRUE(foreign.requests().empty());
        });
    });
}
