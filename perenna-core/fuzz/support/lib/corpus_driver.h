// The corpus driver's runs, for its main.
#pragma once

#include <optional>

namespace palisor::fuzz {

// Reads gtest's flags and registers one test per fuzz target; with `--write-seeds=<dir>` writes the seeds instead
// and answers the program's exit status.
std::optional<int> prepareCorpusRuns(int& argc, char** argv);

} // namespace palisor::fuzz
