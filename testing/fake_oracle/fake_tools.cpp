#include "palisor/testing/fake_oracle.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palisor::testing {

std::string fakePasswordFile(const std::string& password)
{
    // FNV-1a, enough to keep the text out of the file and to tell one password from another.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : password) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char line[40];
    std::snprintf(line, sizeof line, "fnv1a:%016llx\n", static_cast<unsigned long long>(hash));
    return line;
}

bool sysPasswordAdmits(const FakeInstanceState& instance, const std::string& password)
{
    std::ifstream in(instance.oracleHome() + "/dbs/orapw" + instance.sid());
    std::ostringstream stored;
    stored << in.rdbuf();
    return in && stored.str() == fakePasswordFile(password);
}

void installFakeOracleTools(const std::string& oracleHome, const std::string& toolProgram)
{
    const std::filesystem::path bin = std::filesystem::path(oracleHome) / "bin";
    std::filesystem::create_directories(bin);
    for (const char* tool : {"rman", "sqlplus", "orapwd", "nid", "srvctl", "renamedg"}) {
        std::filesystem::remove(bin / tool);
        std::filesystem::create_symlink(toolProgram, bin / tool);
    }
}

void installFakeOracleasm(const std::string& toolProgram)
{
    std::filesystem::remove("/usr/sbin/oracleasm");
    std::filesystem::create_symlink(toolProgram, "/usr/sbin/oracleasm");
}

void installFakeOracleClient(const std::string& oracleHome, const std::string& module)
{
    const std::filesystem::path place = std::filesystem::path(oracleHome) / oracleclient::kOracleBackendModule;
    std::filesystem::create_directories(place.parent_path());
    std::filesystem::remove(place);
    std::filesystem::create_symlink(module, place);
}

} // namespace palisor::testing
