// Recording stand-ins for host tools, first on PATH or in a system folder the test holds private.
#pragma once

#include <optional>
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
    // SearchPath: the directory goes first on PATH. OracleHome: the tools are the "bin" directory of a fake
    // Oracle home that ORACLE_HOME names, for code that runs them from there and never searches PATH.
    enum class Placement { SearchPath, OracleHome };

    explicit FakeBin(const std::vector<std::string>& tools, Placement placement = Placement::SearchPath);
    // The tools in `folder`, a system folder that a program searches whatever PATH it was given, which the test
    // holds private (a tmpfs in its own mount namespace); PATH stays as it is.
    FakeBin(const std::vector<std::string>& tools, const std::string& folder);
    FakeBin(const FakeBin&) = delete;
    FakeBin& operator=(const FakeBin&) = delete;

    // The directory of the tools.
    const std::string& path() const { return _binDir; }
    // The fake Oracle home (the directory above path()).
    const std::string& home() const { return _dir.path(); }

    // What every later call of `tool` writes to standard output and error, and its exit status.
    void answer(const std::string& tool, int status, const std::string& out = "", const std::string& err = "");
    // Shell commands (sh) that every later call of `tool` runs before it answers, with the call's
    // arguments in "$@", e.g. to write the file a tool is asked to write.
    void act(const std::string& tool, const std::string& shell);
    // The calls so far, oldest first.
    std::vector<std::string> calls() const;

private:
    void install(const std::vector<std::string>& tools) const;

    TempDir _dir;
    std::string _binDir;
    std::optional<ScopedEnv> _environment;
};

} // namespace palisor::testing
