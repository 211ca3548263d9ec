#include <gtest/gtest.h>
#include <json/reader.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper_sandbox.h"
#include "palisor/testing/scripted_command_service.h"

using helper_test::HelperRun;
using helper_test::inSandbox;
using helper_test::runHelper;
using helper_test::writeConfig;
using palisor::testing::CommandScript;
using palisor::testing::DevLog;
using palisor::testing::ScriptedCommandService;

namespace {

using Strings = std::vector<std::string>;

Json::Value parse(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

const Json::Value kLoginReply =
    parse(R"({"dp_ip": "10.1.1.1", "dp_name": "dp-one", "tmp_dp_pub_key": "pub", "ovx_ip": "10.0.0.2"})");

CommandScript successScript()
{
    return {{"set_proxy", {parse("{}")}}, {"ksr_login", {kLoginReply}}, {"create_device", {parse("{}")}}};
}

// The request of `action` among `requests`; null when none was sent.
Json::Value requestOf(const std::vector<Json::Value>& requests, const std::string& action)
{
    for (const Json::Value& request : requests) {
        if (request["action"].asString() == action) {
            return request;
        }
    }
    return Json::Value();
}

} // namespace

TEST(InstallHelperAutologin, InstallConfigurations)
{
    const struct {
        const char* name;
        std::string config;
        Strings actions;
        std::function<void(const std::vector<Json::Value>&)> check;
        Strings logged;
    } cases[] = {
        {"blanks around the key and value",
         "connect_key = key-1  \nkrn_address=manager.example\n",
         {"ksr_login", "create_device"},
         [](const std::vector<Json::Value>& requests) {
             const Json::Value login = requestOf(requests, "ksr_login");
             EXPECT_EQ(login, parse(R"({"action": "ksr_login", "address": "manager.example", "connect_key": "key-1",
                                        "ssl_allow_untrust": false})"));
             Json::Value device = kLoginReply;
             device["action"] = "create_device";
             device["mass_deploy"] = true;
             EXPECT_EQ(requestOf(requests, "create_device"), device) << "the login reply goes back whole";
         },
         {"proxy address is empty"}},
        {"empty value counts as absent", "connect_key=\nkrn_address=h\n", {}, nullptr, {"auth token is empty"}},
        {"key missing before the equals sign",
         "connect_key=k\n=value\nkrn_address=h\n",
         {},
         nullptr,
         {"config file format invalid", "parse config content failed",
          "Failed to load config from file: /tmp/PalisorAgentInstallConfig"}},
        {"comment line without equals sign",
         "# written by the installer\nconnect_key=k\n",
         {},
         nullptr,
         {"config file format invalid"}},
        {"same key twice: the later one",
         "connect_key=first\nkrn_address=h\nconnect_key=second\n\n",
         {"ksr_login", "create_device"},
         [](const std::vector<Json::Value>& requests) {
             EXPECT_EQ(requestOf(requests, "ksr_login")["connect_key"], "second");
         },
         {}},
        {"tabs are no blanks",
         "connect_key=\tk\r\nkrn_address=h\n",
         {"ksr_login", "create_device"},
         [](const std::vector<Json::Value>& requests) {
             EXPECT_EQ(requestOf(requests, "ksr_login")["connect_key"], "\tk\r");
         },
         {}},
        {"proxy password without user",
         "proxy_address=proxy.lan\nproxy_port=3128  \nproxy_password=pw\nconnect_key=k\n"
         "krn_address=h\nprefer_ips=10.1.1.1\n",
         {"set_proxy", "ksr_login", "create_device"},
         [](const std::vector<Json::Value>& requests) {
             EXPECT_EQ(requestOf(requests, "set_proxy"), parse(R"({"action": "set_proxy", "active_auth": false,
                                                                   "use_proxy": true, "url": "proxy.lan",
                                                                   "port": 3128})"));
             EXPECT_EQ(requestOf(requests, "ksr_login")["prefer_ips"], "10.1.1.1");
             EXPECT_EQ(requestOf(requests, "ksr_login")["proxy_info"],
                       parse(R"({"active_auth": false, "use_proxy": true, "url": "proxy.lan", "port": 3128})"))
                 << "the login goes through the proxy it set";
         },
         {}},
        {"proxy user without password",
         "proxy_address=p\nproxy_port=8080abc\nproxy_username=u\nconnect_key=k\n"
         "krn_address=h\n",
         {"set_proxy", "ksr_login", "create_device"},
         [](const std::vector<Json::Value>& requests) {
             EXPECT_EQ(requestOf(requests, "set_proxy"),
                       parse(R"({"action": "set_proxy", "active_auth": true, "use_proxy": true, "url": "p",
                                 "port": 8080, "username": "u", "password": ""})"));
             EXPECT_EQ(requestOf(requests, "ksr_login")["proxy_info"],
                       parse(R"({"active_auth": true, "use_proxy": true, "url": "p", "port": 8080, "username": "u",
                                 "password": ""})"));
         },
         {}},
        {"proxy without a port", "proxy_address=p\nconnect_key=k\nkrn_address=h\n", {}, nullptr, {"set proxy failed"}},
        {"proxy port not a number",
         "proxy_address=p\nproxy_port=none\nconnect_key=k\nkrn_address=h\n",
         {},
         nullptr,
         {"set proxy failed"}},
        {"no manager address", "connect_key=k\n", {}, nullptr, {"krn address is required", "send JWT request failed"}},
        {"untrusted certificates allowed by the configuration",
         "connect_key=k\nkrn_address=h\nssl_allow_untrust=true\n",
         {"ksr_login", "create_device"},
         [](const std::vector<Json::Value>& requests) {
             EXPECT_EQ(requestOf(requests, "ksr_login")["ssl_allow_untrust"], true);
         },
         {"accepts an untrusted manager certificate"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inSandbox([&](const DevLog& log) {
            const ScriptedCommandService service(successScript());
            writeConfig(entry.config);
            const HelperRun run = runHelper(log, {"autologin"});
            EXPECT_EQ(service.actions(), entry.actions) << run.text();
            if (entry.check) {
                entry.check(service.requests());
            }
            for (const std::string& part : entry.logged) {
                EXPECT_TRUE(run.logged(part)) << part << "\n" << run.text();
            }
        });
    }
}

TEST(InstallHelperAutologin, PrioritiesOfTheOutcomes)
{
    inSandbox([&](const DevLog& log) {
        const HelperRun missing = runHelper(log, {"autologin"});
        ASSERT_EQ(missing.lines.size(), 1u) << missing.text();
        EXPECT_EQ(missing.priorityOf("agent auto login config file doesn't exists"), LOG_INFO);

        const ScriptedCommandService service(successScript());
        writeConfig("connect_key=k\nkrn_address=h\n");
        EXPECT_EQ(runHelper(log, {"autologin"}).priorityOf("proxy address is empty"), LOG_INFO);
        writeConfig("connect_key=k\n");
        EXPECT_EQ(runHelper(log, {"autologin"}).priorityOf("krn address is required"), LOG_ERR);
    });
}

// Only a file that nobody but root can have written registers the machine.
TEST(InstallHelperAutologin, ConfigurationsOthersCouldWriteAreRefused)
{
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"owned by another user", [] { ASSERT_EQ(::chown(helper_test::kConfigPath, 65534, 65534), 0); }},
        {"group-writable", [] { ASSERT_EQ(::chmod(helper_test::kConfigPath, 0620), 0); }},
        {"others may write", [] { ASSERT_EQ(::chmod(helper_test::kConfigPath, 0602), 0); }},
        {"a link to a root file",
         [] {
             ASSERT_EQ(::rename(helper_test::kConfigPath, "/tmp/real-config"), 0);
             ASSERT_EQ(::symlink("/tmp/real-config", helper_test::kConfigPath), 0);
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        inSandbox([&](const DevLog& log) {
            const ScriptedCommandService service(successScript());
            writeConfig("connect_key=k\nkrn_address=h\n");
            entry.plant();
            const HelperRun run = runHelper(log, {"autologin"});
            EXPECT_TRUE(run.logged("Open file (/tmp/PalisorAgentInstallConfig) Failed")) << run.text();
            EXPECT_EQ(service.connections(), 0u) << "nothing sent";
        });
    }
}

TEST(InstallHelperAutologin, AFailedLoginStopsTheRegistration)
{
    inSandbox([&](const DevLog& log) {
        CommandScript script = successScript();
        script["ksr_login"] = {parse(R"({"error": {"code": 28}, "proxy_info": {"password": "proxy-secret"},
                                         "connect_key": "key-secret"})")};
        const ScriptedCommandService service(script);
        writeConfig("connect_key=key-secret\nkrn_address=h\n");
        const HelperRun run = runHelper(log, {"autologin"});
        EXPECT_EQ(service.actions(), Strings{"ksr_login"});
        EXPECT_TRUE(run.logged("sendJWTReq response failed '")) << run.text();
        EXPECT_TRUE(run.logged("send JWT request failed")) << run.text();
        EXPECT_EQ(run.text().find("secret"), std::string::npos) << "secrets stay out of the log:\n" << run.text();
    });
}

TEST(InstallHelperAutologin, ServiceNotRunning)
{
    inSandbox([&](const DevLog& log) {
        writeConfig("connect_key=k\nkrn_address=h\n");
        const HelperRun run = runHelper(log, {"autologin"});
        EXPECT_TRUE(run.logged("Failed to connect to ksn-doamin.sock")) << run.text();
        EXPECT_TRUE(run.logged("sendJWTReq request failed")) << run.text();
        EXPECT_TRUE(run.logged("send JWT request failed")) << run.text();
    });
}

TEST(InstallHelperCommands, WordsAndResume)
{
    inSandbox([&](const DevLog& log) {
        {
            const ScriptedCommandService service({{"system_resume", {parse("{}")}}});
            for (const Strings& words : {Strings{}, Strings{"Resume"}, Strings{"bogus", "resume"}}) {
                const HelperRun run = runHelper(log, words);
                EXPECT_TRUE(run.lines.empty()) << run.text();
            }
            EXPECT_EQ(service.connections(), 0u);
            const HelperRun resumed = runHelper(log, {"resume", "ignored"});
            EXPECT_TRUE(resumed.lines.empty()) << resumed.text();
            EXPECT_EQ(service.requests(), std::vector<Json::Value>{parse(R"({"action": "system_resume"})")});
        }
        const HelperRun down = runHelper(log, {"resume"});
        EXPECT_TRUE(down.logged("Failed to connect to ksn-doamin.sock")) << down.text();
        EXPECT_EQ(down.priorityOf("Failed to resume_notify"), LOG_ERR) << down.text();
    });
}

// A listener that another user put at the socket's path is never sent anything.
TEST(InstallHelperCommands, ListenerOfAnotherUserIsRefused)
{
    inSandbox([&](const DevLog& log) {
        palisor::testing::runAsUnprivileged([&] {
            const ScriptedCommandService foreign({{"system_resume", {parse("{}")}}});
            const HelperRun run = runHelper(log, {"resume"});
            EXPECT_EQ(foreign.requests().size(), 0u);
            EXPECT_TRUE(run.logged("Failed to connect to ksn-doamin.sock")) << run.text();
        });
    });
}
