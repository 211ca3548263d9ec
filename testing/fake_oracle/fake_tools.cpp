#include "palisor/testing/fake_oracle.h"

#include <filesystem>

namespace palisor::testing {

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
