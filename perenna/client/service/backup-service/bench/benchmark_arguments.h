// The program's arguments as the benchmark library takes them, with the file it writes its results to reached where
// the user named it: the program's own /tmp covers the machine's by the time the library opens that file.
#pragma once

#include <string>
#include <vector>

namespace pipeline_bench {

// The results file (the last --benchmark_out, else BENCHMARK_OUT from the environment, as the library reads them) is
// opened at its name while the machine's mounts are still in view, and handed on as /proc/self/fd/N: a name that
// reaches the file opened whatever is mounted later. It stays open while the object lives.
class BenchmarkArguments {
public:
    // Throws, naming the file, when it cannot be opened.
    BenchmarkArguments(int argc, char** argv);
    ~BenchmarkArguments();
    BenchmarkArguments(const BenchmarkArguments&) = delete;
    BenchmarkArguments& operator=(const BenchmarkArguments&) = delete;

    // For benchmark::Initialize, which takes out the flags it reads.
    int* count() { return &_count; }
    char** values() { return _values.data(); }

private:
    int _results = -1;
    std::vector<std::string> _arguments;
    std::vector<char*> _values;
    int _count = 0;
};

} // namespace pipeline_bench
