#include "palisor/testing/fake_bin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace palisor::testing {

namespace {

constexpr const char* kRecorder = R"sh(#!/bin/sh
dir=${0%/*}
tool=${0##*/}
line=$tool
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >> "$dir/calls"
[ -f "$dir/$tool.out" ] && cat "$dir/$tool.out"
[ -f "$dir/$tool.err" ] && cat "$dir/$tool.err" >&2
[ -f "$dir/$tool.status" ] && exit "$(cat "$dir/$tool.status")"
exit 0
)sh";

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

FakeBin::FakeBin(const std::vector<std::string>& tools)
{
    for (const auto& tool : tools) {
        const std::string script = _dir / tool;
        writeText(script, kRecorder);
        if (::chmod(script.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make " + script + " executable");
        }
    }
    const char* path = std::getenv("PATH");
    _hadPath = path != nullptr;
    _previousPath = path ? path : "";
    const std::string fakePath = _dir.path() + (_hadPath ? ":" + _previousPath : "");
    ::setenv("PATH", fakePath.c_str(), 1);
}

FakeBin::~FakeBin()
{
    if (_hadPath) {
        ::setenv("PATH", _previousPath.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void FakeBin::answer(const std::string& tool, int status, const std::string& out, const std::string& err)
{
    writeText(_dir / (tool + ".out"), out);
    writeText(_dir / (tool + ".err"), err);
    writeText(_dir / (tool + ".status"), std::to_string(status));
}

std::vector<std::string> FakeBin::calls() const
{
    std::vector<std::string> lines;
    std::ifstream in(_dir / "calls");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace palisor::testing
