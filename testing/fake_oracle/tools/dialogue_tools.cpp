#include "dialogue_tools.h"

#include "palisor/testing/fake_oracle.h"

#include <json/value.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace palisor::testing::faketools {

int nid(int argc, char** argv)
{
    const FakeInstanceState instance;
    std::cout << "\nDBNEWID: Release 19.0.0.0.0 - Production\n\n";
    if (argc != 2 || std::string(argv[1]) != "TARGET=sys") {
        std::cout << "NID-00100: Missing or invalid TARGET argument\n";
        return 1;
    }
    std::cout << "Password: " << std::flush;
    std::string password;
    std::getline(std::cin, password);
    std::ifstream file(instance.oracleHome() + "/dbs/orapw" + instance.sid());
    std::string stored;
    if (!std::getline(file, stored) || stored != password) {
        std::cout << "\nNID-00135: There are errors in the target database\nORA-01017: invalid username/password\n";
        return 1;
    }
    const Json::Value state = instance.read();
    if (state["status"].asString() != "MOUNTED") {
        std::cout << "\nNID-00121: Database should not be open\n";
        return 1;
    }
    std::cout << "\nConnected to database " << state["name"].asString() << " (DBID=" << state["dbid"].asUInt64()
              << ")\n\nChange database ID of database " << state["name"].asString() << "? (Y/[N]) => " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "Y") {
        std::cout << "\nNID-00124: Database ID not changed\n";
        return 1;
    }
    Json::UInt64 dbid = 0;
    instance.update([&](Json::Value& state) {
        if (!state["nid_keeps_dbid"].asBool()) {
            state["dbid"] = state["dbid"].asUInt64() + 7919;
        }
        dbid = state["dbid"].asUInt64();
        state["status"] = "SHUTDOWN";
        state["resetlogs_needed"] = true;
    });
    std::cout << "\nDatabase ID for database " << state["name"].asString() << " changed to " << dbid
              << ".\nDatabase has been shutdown, open database with RESETLOGS option.\n";
    return 0;
}

int srvctl(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const FakeInstanceState instance;
    const auto notFound = [](const std::string& name) {
        std::cout << "PRCD-1120 The resource for database " << name << " could not be found.\n";
        return 1;
    };
    if (args.size() == 4 && args[0] == "config" && args[1] == "database" && args[2] == "-d") {
        const Json::Value entry = instance.read()["srvctl_registry"][args[3]];
        if (!entry.isObject()) {
            return notFound(args[3]);
        }
        std::cout << "Database unique name: " << args[3] << "\n";
        for (const auto& name : entry.getMemberNames()) {
            std::cout << name << ": " << entry[name].asString() << "\n";
        }
        return 0;
    }
    if (args.size() == 5 && args[0] == "modify" && args[1] == "database" && args[2] == "-db" &&
        args[4] == "-nodiskgroup") {
        bool found = false;
        instance.update([&](Json::Value& state) {
            for (const auto& name : state["srvctl_registry"].getMemberNames()) {
                Json::Value& entry = state["srvctl_registry"][name];
                if (entry["Database instance"].asString() == args[3]) {
                    entry["Disk Groups"] = "";
                    found = true;
                }
            }
            state["srvctl_calls"].append("modify database " + args[3]);
        });
        return found ? 0 : notFound(args[3]);
    }
    if (args.size() >= 2 && args[0] == "remove") {
        std::string call;
        for (const auto& arg : args) {
            call += (call.empty() ? "" : " ") + arg;
        }
        instance.update([&](Json::Value& state) { state["srvctl_calls"].append(call); });
        return 0;
    }
    std::cout << "PRKO-2002 : Invalid command line option\n";
    return 1;
}

} // namespace palisor::testing::faketools
