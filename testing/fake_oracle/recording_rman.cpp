#include "palisor/testing/fake_oracle.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace palisor::testing {
namespace {

std::string contentOf(const std::string& path)
{
    std::ostringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
}

} // namespace

RecordingRman::RecordingRman(const std::string& oracleHome) : _recorded(oracleHome + "/recorded")
{
    const std::filesystem::path rman = std::filesystem::path(oracleHome) / "bin" / "rman";
    std::filesystem::create_directories(rman.parent_path());
    std::filesystem::create_directories(_recorded);
    std::filesystem::remove(rman);
    const std::string script = "#!/bin/sh\n"
                               "echo \"$(id -u) $(id -g) $(id -G)\" > '" +
                               _recorded +
                               "/identity'\n"
                               "echo 'Recovery Manager: Release 19.0.0.0.0 - Production'\n"
                               "while IFS= read -r line; do\n"
                               "  printf '%s\\n' \"$line\" >> '" +
                               _recorded +
                               "/input'\n"
                               "  printf 'RMAN> %s\\n' \"$line\"\n"
                               "  case \"$line\" in *Exit) break ;; esac\n"
                               "done\n"
                               "echo 'Recovery Manager complete.'\n";
    std::ofstream(rman) << script;
    ::chmod(rman.c_str(), 0755);
}

bool RecordingRman::ran() const
{
    return std::filesystem::exists(_recorded + "/identity");
}

std::string RecordingRman::identity() const
{
    return contentOf(_recorded + "/identity");
}

std::string RecordingRman::input() const
{
    return contentOf(_recorded + "/input");
}

} // namespace palisor::testing
