#pragma once

#include <string>
#include <vector>

#include "palisor/testing/environment.h"
#include "palisor/testing/temp_dir.h"

namespace palisor::testing {

// A directory of recording stand-ins for host tools, placed first on PATH while the object lives,
// so code that runs those tools by name never reaches the real ones. Each stand-in appends one line
// to the call log (its name and arguments, separated by one blank) and answers as set; by default
// it prints nothing and exits with 0.
class FakeBin {
public:
    explicit FakeBin(const std::vector<std::string>& tools);
    FakeBin(const FakeBin&) = delete;
    FakeBin& operator=(const FakeBin&) = delete;

    const std::string& path() const { return _dir.path(); }

    // What every later call of `tool` writes to standard output and error, and its exit status.
    void answer(const std::string& tool, int status, const std::string& out = "", const std::string& err = "");
    // Shell commands (sh) that every later call of `tool` runs before it answers, with the call's
    // arguments in "$@", e.g. to write the file a tool is asked to write.
    void act(const std::string& tool, const std::string& shell);
    // The calls so far, oldest first.
    std::vector<std::string> calls() const;

private:
    TempDir _dir;
    ScopedEnv _searchPath;
};

} // namespace palisor::testing
