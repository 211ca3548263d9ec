// What the benchmarks and the programs they start leave in /tmp (the worker's socket folder and the service's other
// fixed names among it) neither reaches the machine's /tmp nor meets another program's use of the same names.
#include "private_tmp_of_program.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "palisor/testing/private_tmp.h"

namespace pipeline_bench {

namespace {

std::unique_ptr<palisor::testing::PrivateTmp> programTmp;

} // namespace

void enterPrivateTmp()
{
    try {
        programTmp = palisor::testing::privateTmpOfProgram();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "no private /tmp for the benchmarks: %s\n", error.what());
    }
}

bool programHasPrivateTmp()
{
    return programTmp != nullptr;
}

} // namespace pipeline_bench
