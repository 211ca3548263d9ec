// The fake Oracle home's command-line tools, one program named by the link it is started through: "rman" reads
// commands on standard input against the fake instance, "sqlplus -v" prints its version line, "orapwd" writes a
// password file, "nid", "srvctl" and "renamedg" as in dialogue_tools.h, "oracleasm scandisks" rescans nothing.
#include "dialogue_tools.h"
#include "palisor/testing/fake_oracle.h"

#include <json/value.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace {

using palisor::testing::FakeInstanceState;

const char* const kBanner = "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
                            "RMAN-00571: ===========================================================\n";

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

void printError(const std::string& rmanLine, int ora, const std::string& text)
{
    std::cout << "\n" << kBanner << rmanLine << "\n";
    if (ora != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "ORA-%05d: ", ora);
        std::cout << line << text << "\n";
    }
}

class Rman {
public:
    int run(int argc, char** argv)
    {
        std::cout << "\nRecovery Manager: Release 19.0.0.0.0 - Production\n\n";
        if (argc == 3 && std::string(argv[1]) == "target" && std::string(argv[2]) == "/") {
            connectOs();
        }
        std::string line;
        while (prompt(), std::getline(std::cin, line)) {
            // Input from a pipe is echoed after the prompt, as RMAN does.
            std::cout << line << "\n";
            if (!command(line)) {
                std::cout << "\n\nRecovery Manager complete.\n";
                return 0;
            }
        }
        return 1;
    }

private:
    void prompt()
    {
        if (_inRun) {
            std::cout << ++_runLine << "> " << std::flush;
        } else {
            _runLine = 1;
            std::cout << "\nRMAN> " << std::flush;
        }
    }

    void connectOs()
    {
        const passwd* entry = ::getpwuid(::geteuid());
        const std::string user = entry != nullptr ? entry->pw_name : "";
        const Json::Value state = _state.read();
        for (const auto& listed : state["dba_users"]) {
            if (listed.asString() == user) {
                connected();
                return;
            }
        }
        printError("RMAN-04005: error from target database:", 1031, "insufficient privileges");
    }

    void connectAccount(const std::string& user, const std::string& password)
    {
        const Json::Value state = _state.read();
        bool valid = false;
        if (upper(user) == "SYS") {
            valid = palisor::testing::sysPasswordAdmits(_state, password);
        } else {
            valid = state["accounts"][user].isString() && state["accounts"][user].asString() == password;
        }
        if (valid) {
            connected();
        } else {
            printError("RMAN-04005: error from target database:", 1017, "invalid username/password; logon denied");
        }
    }

    void connected()
    {
        _connected = true;
        const Json::Value state = _state.read();
        std::cout << "connected to target database: " << state["name"].asString()
                  << " (DBID=" << state["dbid"].asUInt64() << ")\n";
    }

    // One input line; false once it asked to exit.
    bool command(const std::string& line)
    {
        if (_inRun) {
            _run += line + "\n";
            if (trimmed(line).find('}') != std::string::npos) {
                _inRun = false;
                runBlock(_run.substr(0, _run.rfind('}')));
                _run.clear();
            }
            return true;
        }
        static const std::regex connect(R"re(^\s*CONNECT TARGET "([^"]*)"/"([^"]*)"\s*$)re", std::regex::icase);
        std::smatch match;
        if (std::regex_match(line, match, connect)) {
            connectAccount(match[1], match[2]);
            return true;
        }
        if (upper(trimmed(line)).rfind("RUN {", 0) == 0 || upper(trimmed(line)).rfind("RUN{", 0) == 0) {
            _inRun = true;
            return command(line.substr(line.find('{') + 1));
        }
        // Commands and the exit may share one line.
        size_t start = 0;
        while (start < line.size()) {
            const size_t end = line.find(';', start);
            const std::string piece = trimmed(line.substr(start, end == std::string::npos ? end : end - start));
            if (upper(piece) == "EXIT") {
                return false;
            }
            if (!piece.empty()) {
                execute(piece);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return true;
    }

    void runBlock(const std::string& block)
    {
        std::string commands;
        for (const char c : block) {
            commands += c == '\n' ? ' ' : c;
        }
        size_t start = 0;
        for (size_t end = commands.find(';'); end != std::string::npos; end = commands.find(';', start)) {
            if (!execute(trimmed(commands.substr(start, end - start)))) {
                return;
            }
            start = end + 1;
        }
    }

    // Runs one command; false when it failed.
    bool execute(const std::string& text)
    {
        if (!_connected) {
            printError("RMAN-06171: not connected to target database", 0, "");
            return false;
        }
        Json::Value failure;
        _state.update([&](Json::Value& state) {
            state["rman_executed"].append(text);
            failure = state["rman_error"];
        });
        if (failure.isObject()) {
            std::cout << "\n" << kBanner << "RMAN-03002: failure of " << text << " command\n";
            if (failure["ora"].asInt() != 0) {
                char line[32];
                std::snprintf(line, sizeof line, "ORA-%05d: ", failure["ora"].asInt());
                std::cout << line;
            }
            std::cout << failure["text"].asString() << "\n";
            return false;
        }
        if (upper(text) == "DROP DATABASE NOPROMPT") {
            return dropDatabase();
        }
        if (const std::optional<bool> done = restoreCommand(text)) {
            return *done;
        }
        if (upper(text) == "LIST BACKUP") {
            std::cout << "specification does not match any backup in the repository\n";
        } else {
            std::cout << "executed: " << text << "\n";
        }
        return true;
    }

    // Needs the database mounted in restricted mode; removes its files and leaves the instance down.
    bool dropDatabase()
    {
        std::string refused;
        _state.update([&](Json::Value& state) {
            if (state["status"].asString() != "MOUNTED" || !state["restricted"].asBool()) {
                refused = "ORA-01586: database must be mounted EXCLUSIVE and not open for this operation";
                return;
            }
            for (const char* list : {"data_files", "temp_files", "control_files"}) {
                for (const auto& file : state[list]) {
                    std::filesystem::remove(file["name"].asString());
                }
                state[list] = Json::arrayValue;
            }
            for (const auto& group : state["redo_groups"]) {
                for (const auto& member : group["members"]) {
                    std::filesystem::remove(member.asString());
                }
            }
            state["redo_groups"] = Json::arrayValue;
            state["status"] = "SHUTDOWN";
            state["dropped"] = true;
        });
        if (!refused.empty()) {
            std::cout << "\n" << kBanner << "RMAN-03002: failure of drop database command\n" << refused << "\n";
            return false;
        }
        std::cout << "database name is \"" << _state.read()["name"].asString() << "\"\ndatabase dropped\n";
        return true;
    }

    bool failed(const std::string& command, const std::string& line)
    {
        std::cout << "\n" << kBanner << "RMAN-03002: failure of " << command << " command\n" << line << "\n";
        return false;
    }

    // The data file copy restore of a mounted database. A catalogued copy belongs to the data file of the same file
    // name; RESTORE copies it to the data file's new name, SWITCH makes the new names the files of the database.
    std::optional<bool> restoreCommand(const std::string& text)
    {
        static const std::regex catalog(R"re(^CATALOG DATAFILECOPY '([^']*)'$)re", std::regex::icase);
        static const std::regex newName(R"re(^SET NEWNAME FOR (DATAFILE|TEMPFILE) '([^']*)' TO '([^']*)'$)re",
                                        std::regex::icase);
        std::smatch match;
        const Json::Value state = _state.read();
        const bool mounted = state["status"].asString() == "MOUNTED";
        if (std::regex_match(text, match, catalog)) {
            if (!mounted || !std::filesystem::is_regular_file(match[1].str())) {
                return failed("catalog", "ORA-19625: error identifying file " + match[1].str());
            }
            _state.update([&](Json::Value& state) { state["catalogued_copies"].append(match[1].str()); });
            return true;
        }
        if (std::regex_match(text, match, newName)) {
            (upper(match[1]) == "DATAFILE" ? _dataNames : _tempNames)[match[2]] = match[3];
            return true;
        }
        if (upper(text).rfind("ALLOCATE CHANNEL", 0) == 0 || upper(text) == "CROSSCHECK COPY") {
            return true;
        }
        static const std::regex deleteCopy(R"re(^DELETE NOPROMPT DATAFILECOPY '([^']*)'$)re", std::regex::icase);
        if (std::regex_match(text, match, deleteCopy)) {
            bool found = false;
            _state.update([&](Json::Value& state) {
                Json::Value kept(Json::arrayValue);
                for (const auto& copy : state["catalogued_copies"]) {
                    if (copy.asString() == match[1].str()) {
                        found = true;
                    } else {
                        kept.append(copy);
                    }
                }
                state["catalogued_copies"] = kept;
            });
            if (!found) {
                return failed("delete", "RMAN-20230: datafile copy not found in the repository");
            }
            std::cout << "deleted datafile copy\ndatafile copy file name=" << match[1].str() << "\n";
            return true;
        }
        // Written to every control file of the server parameter file of an instance started without mounting.
        static const std::regex controlFrom(R"re(^RESTORE CONTROLFILE FROM '([^']*)'$)re", std::regex::icase);
        if (std::regex_match(text, match, controlFrom)) {
            if (state["status"].asString() != "STARTED") {
                return failed("restore", "ORA-01507: database not mounted");
            }
            static const std::regex item("'([^']*)'");
            const std::string targets = state["spfile_parameters"]["control_files"].asString();
            for (auto it = std::sregex_iterator(targets.begin(), targets.end(), item); it != std::sregex_iterator();
                 ++it) {
                std::error_code error;
                std::filesystem::copy_file(match[1].str(), (*it)[1].str(),
                                           std::filesystem::copy_options::overwrite_existing, error);
                if (error) {
                    return failed("restore", "ORA-19504: failed to create file " + (*it)[1].str());
                }
                std::cout << "output file name=" << (*it)[1].str() << "\n";
            }
            return true;
        }
        if (upper(text) == "RESTORE DATABASE") {
            if (!mounted) {
                return failed("restore", "ORA-01507: database not mounted");
            }
            for (const auto& file : state["data_files"]) {
                const std::string name = file["name"].asString();
                const std::string target = _dataNames.count(name) != 0 ? _dataNames[name] : name;
                std::string copy;
                for (const auto& catalogued : state["catalogued_copies"]) {
                    if (std::filesystem::path(catalogued.asString()).filename() ==
                        std::filesystem::path(name).filename()) {
                        copy = catalogued.asString();
                    }
                }
                std::error_code error;
                if (copy.empty() || !std::filesystem::copy_file(
                                        copy, target, std::filesystem::copy_options::overwrite_existing, error)) {
                    return failed("restore", "ORA-19870: error while restoring data file " + name);
                }
                std::cout << "restoring datafile " << name << " to " << target << "\n";
            }
            return true;
        }
        if (upper(text) == "SWITCH DATAFILE ALL" || upper(text) == "SWITCH TEMPFILE ALL") {
            const bool data = upper(text) == "SWITCH DATAFILE ALL";
            _state.update([&](Json::Value& state) {
                for (auto& file : state[data ? "data_files" : "temp_files"]) {
                    const auto& names = data ? _dataNames : _tempNames;
                    if (const auto renamed = names.find(file["name"].asString()); renamed != names.end()) {
                        file["name"] = renamed->second;
                    }
                }
            });
            return true;
        }
        return std::nullopt;
    }

    FakeInstanceState _state;
    std::map<std::string, std::string> _dataNames;
    std::map<std::string, std::string> _tempNames;
    bool _connected = false;
    bool _inRun = false;
    int _runLine = 1;
    std::string _run;
};

// The home's release: the version of the first instance state that names one.
int sqlplus()
{
    const char* home = std::getenv("ORACLE_HOME");
    std::string version = "19.0.0.0.0";
    if (home != nullptr) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(home) + "/fake-instance")) {
            if (entry.path().extension() != ".json") {
                continue;
            }
            const Json::Value state = FakeInstanceState(home, entry.path().stem().string()).read();
            if (state["version"].isString()) {
                version = state["version"].asString();
                break;
            }
        }
    }
    const size_t dot = version.find('.');
    const std::string major = version.substr(0, dot);
    const std::string minor =
        dot == std::string::npos ? "0" : version.substr(dot + 1, version.find('.', dot + 1) - dot - 1);
    std::cout << "\nSQL*Plus: Release " << major << "." << minor << ".0.0.0 - Production\n";
    return 0;
}

// "orapwd file=<path> force=Y": prompts for SYS's password, reads one line and writes the password file holding its
// hash, which the fake client's SYS logon checks.
int orapwd(int argc, char** argv)
{
    std::string file;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("file=", 0) == 0) {
            file = arg.substr(5);
        } else if (arg == "force=Y") {
            force = true;
        }
    }
    if (file.empty()) {
        std::cout << "Usage: orapwd file=<fname> force=<y/n>\n";
        return 1;
    }
    if (!force && std::filesystem::exists(file)) {
        std::cout << "OPW-00005: File with same name exists - please delete or rename\n";
        return 1;
    }
    std::cout << "Enter password for SYS: " << std::flush;
    std::string password;
    if (!std::getline(std::cin, password) || password.empty()) {
        std::cout << "\nOPW-00010: Could not create the new password file.\n";
        return 1;
    }
    std::ofstream(file, std::ios::trunc) << palisor::testing::fakePasswordFile(password);
    std::cout << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string name = std::filesystem::path(argv[0]).filename();
    try {
        if (name == "rman") {
            return Rman().run(argc, argv);
        }
        if (name == "sqlplus") {
            return sqlplus();
        }
        if (name == "orapwd") {
            return orapwd(argc, argv);
        }
        if (name == "nid") {
            return palisor::testing::faketools::nid(argc, argv);
        }
        if (name == "oracleasm") {
            // "oracleasm scandisks": the ASM library's rescan, which the fake has nothing to do for.
            std::cout << "Reloading disk partitions: done\nCleaning any stale ASM disks...\n"
                         "Scanning system for ASM disks...\n";
            return argc == 2 && std::string(argv[1]) == "scandisks" ? 0 : 1;
        }
        if (name == "renamedg") {
            return palisor::testing::faketools::renamedg(argc, argv);
        }
        if (name == "srvctl") {
            return palisor::testing::faketools::srvctl(argc, argv);
        }
    } catch (const std::exception& error) {
        // Also where a caller that reads only standard output sees it.
        std::cerr << name << ": " << error.what() << "\n";
        std::cout << name << ": " << error.what() << "\n";
        return 2;
    }
    std::cerr << "fake Oracle tool: unknown name " << name << "\n";
    return 2;
}
