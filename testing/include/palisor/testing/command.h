// Runs a program without a shell and collects its outputs.
#pragma once

#include <string>
#include <vector>

namespace palisor::testing {

struct CommandOutput {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs argv[0] (an absolute path, or looked up on PATH) without a shell, with standard input from
// /dev/null, and collects both outputs; throws when it cannot be started.
CommandOutput runCommand(const std::vector<std::string>& argv);

// Runs the command and returns its standard output; throws when it fails.
std::string runChecked(const std::vector<std::string>& argv);

// Runs the tests of this test program that `filter` (a --gtest_filter pattern) names, disabled ones included, as a
// program of their own, in their written order: a fresh process, whose state no other test has touched.
CommandOutput runOwnTestsAlone(const std::string& filter);

} // namespace palisor::testing
