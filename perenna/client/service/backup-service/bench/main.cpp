// The benchmark program's main. The results file the user names is opened before the program moves onto a /tmp of
// its own, which covers the machine's from then on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "benchmark_arguments.h"
#include "private_tmp_of_program.h"

int main(int argc, char** argv)
{
    std::optional<pipeline_bench::BenchmarkArguments> arguments;
    try {
        arguments.emplace(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    pipeline_bench::enterPrivateTmp();
    benchmark::Initialize(arguments->count(), arguments->values());
    if (benchmark::ReportUnrecognizedArguments(*arguments->count(), arguments->values())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
