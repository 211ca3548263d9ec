#include "dialogue_tools.h"

#include "palisor/testing/fake_oracle.h"

#include <json/value.h>

#include <cstdint>
#include <cstring>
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
    if (!sysPasswordAdmits(instance, password)) {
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

namespace {

constexpr size_t kHeaderSize = 512;
constexpr size_t kChecksumOffset = 12;
constexpr size_t kGroupNameOffset = 104;
constexpr size_t kGroupNameSize = 32;

uint32_t foldedWords(const unsigned char* block)
{
    uint32_t folded = 0;
    for (size_t at = 0; at < kHeaderSize; at += 4) {
        folded ^= uint32_t(block[at]) | uint32_t(block[at + 1]) << 8 | uint32_t(block[at + 2]) << 16 |
                  uint32_t(block[at + 3]) << 24;
    }
    return folded;
}

bool renameDisk(const std::string& disk, const std::string& from, const std::string& to)
{
    std::fstream image(disk, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[kHeaderSize] = {};
    if (!image.read(reinterpret_cast<char*>(header), kHeaderSize) || std::memcmp(header + 32, "ORCLDISK", 8) != 0) {
        return false;
    }
    const std::string group(reinterpret_cast<const char*>(header + kGroupNameOffset),
                            ::strnlen(reinterpret_cast<const char*>(header + kGroupNameOffset), kGroupNameSize));
    if (group != from || to.size() > kGroupNameSize) {
        return false;
    }
    std::memset(header + kGroupNameOffset, 0, kGroupNameSize);
    std::memcpy(header + kGroupNameOffset, to.data(), to.size());
    std::memset(header + kChecksumOffset, 0, 4);
    const uint32_t checksum = foldedWords(header);
    for (int i = 0; i < 4; ++i) {
        header[kChecksumOffset + i] = static_cast<unsigned char>(checksum >> (8 * i));
    }
    image.seekp(0);
    return static_cast<bool>(image.write(reinterpret_cast<const char*>(header), kHeaderSize).flush());
}

} // namespace

int renamedg(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::cout << "\nParsing parameters..\n";
    if (args.size() != 7 || args[0] != "phase=two" || args[1] != "-dgname" || args[3] != "-newdgname" ||
        args[5].rfind("config=", 0) != 0 || args[6] != "verbose=true") {
        std::cout << "KFNDG-00101: invalid arguments\n";
        return 1;
    }
    std::ifstream config(args[5].substr(7));
    if (!config) {
        std::cout << "KFNDG-00405: file not found; arguments: [" << args[5].substr(7) << "]\n";
        return 1;
    }
    int failures = 0;
    for (std::string disk, from, to; config >> disk >> from >> to;) {
        if (from != args[2] || to != args[4] || !renameDisk(disk, from, to)) {
            std::cout << "KFNDG-00407: Could not rename disk " << disk << "\n";
            ++failures;
            continue;
        }
        std::cout << "Modifying the header of " << disk << "\n";
    }
    std::cout << "Completed phase 2\n";
    return failures == 0 ? 0 : 1;
}

} // namespace palisor::testing::faketools
