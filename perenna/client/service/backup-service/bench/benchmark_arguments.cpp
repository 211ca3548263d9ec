#include "benchmark_arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace pipeline_bench {

namespace {

constexpr std::string_view kResultsFlag = "--benchmark_out=";

} // namespace

BenchmarkArguments::BenchmarkArguments(int argc, char** argv) : _arguments(argv, argv + argc)
{
    // The library lets a later flag override an earlier one, and the flag the environment.
    std::string* flag = nullptr;
    for (size_t at = 1; at < _arguments.size(); ++at) {
        if (_arguments[at].starts_with(kResultsFlag)) {
            flag = &_arguments[at];
        }
    }
    const char* setting = std::getenv("BENCHMARK_OUT");
    const std::string results = flag != nullptr ? flag->substr(kResultsFlag.size()) : setting != nullptr ? setting : "";
    if (!results.empty()) {
        // Left as it is: the library empties it when it opens it to write.
        _results = ::open(results.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (_results < 0) {
            throw std::runtime_error("cannot open the results file '" + results + "': " + std::strerror(errno));
        }
        const std::string reached = std::string(kResultsFlag) + "/proc/self/fd/" + std::to_string(_results);
        if (flag != nullptr) {
            *flag = reached;
        } else {
            _arguments.push_back(reached);
        }
    }
    for (std::string& argument : _arguments) {
        _values.push_back(argument.data());
    }
    _values.push_back(nullptr);
    _count = static_cast<int>(_arguments.size());
}

BenchmarkArguments::~BenchmarkArguments()
{
    if (_results >= 0) {
        ::close(_results);
    }
}

} // namespace pipeline_bench
