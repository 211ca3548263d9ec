#include "palisor/testing/fake_bin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "palisor/testing/file_io.h"

namespace palisor::testing {

namespace {

constexpr const char* kRecorder = R"sh(#!/bin/sh
dir=${0%/*}
tool=${0##*/}
line=$tool
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >> "$dir/calls"
[ -f "$dir/$tool.sh" ] && . "$dir/$tool.sh"
[ -f "$dir/$tool.out" ] && cat "$dir/$tool.out"
[ -f "$dir/$tool.err" ] && cat "$dir/$tool.err" >&2
[ -f "$dir/$tool.status" ] && exit "$(cat "$dir/$tool.status")"
exit 0
)sh";

std::string searchPathStartingWith(const std::string& directory)
{
    const char* path = std::getenv("PATH");
    return path ? directory + ":" + path : directory;
}

} // namespace

FakeBin::FakeBin(const std::vector<std::string>& tools, Placement placement)
    : _binDir(placement == Placement::OracleHome ? _dir / "bin" : _dir.path())
{
    if (placement == Placement::OracleHome) {
        if (::mkdir(_binDir.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make " + _binDir);
        }
        _environment.emplace("ORACLE_HOME", _dir.path());
    } else {
        _environment.emplace("PATH", searchPathStartingWith(_dir.path()));
    }
    install(tools);
}

FakeBin::FakeBin(const std::vector<std::string>& tools, const std::string& folder) : _binDir(folder)
{
    install(tools);
}

void FakeBin::install(const std::vector<std::string>& tools) const
{
    for (const auto& tool : tools) {
        const std::string script = _binDir + "/" + tool;
        writeFile(script, kRecorder);
        if (::chmod(script.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make " + script + " executable");
        }
    }
}

void FakeBin::answer(const std::string& tool, int status, const std::string& out, const std::string& err)
{
    writeFile(_binDir + "/" + tool + ".out", out);
    writeFile(_binDir + "/" + tool + ".err", err);
    writeFile(_binDir + "/" + tool + ".status", std::to_string(status));
}

void FakeBin::act(const std::string& tool, const std::string& shell)
{
    writeFile(_binDir + "/" + tool + ".sh", shell);
}

std::vector<std::string> FakeBin::calls() const
{
    return readLines(_binDir + "/calls");
}

} // namespace palisor::testing
