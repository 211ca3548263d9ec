// What the benchmarks and the programs they start leave in /tmp (the worker's socket folder and the service's other
// fixed names among it) neither reaches the machine's /tmp nor meets another program's use of the same names. Made
// before main, while the program runs one thread: a mount namespace holds only the thread that enters it.
#include "private_tmp_of_program.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "palisor/testing/private_tmp.h"

namespace pipeline_bench {

namespace {

std::unique_ptr<palisor::testing::PrivateTmp> enterPrivateTmp()
{
    try {
        return palisor::testing::privateTmpOfProgram();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "no private /tmp for the benchmarks: %s\n", error.what());
        return nullptr;
    }
}

const std::unique_ptr<palisor::testing::PrivateTmp> programTmp = enterPrivateTmp();

} // namespace

bool programHasPrivateTmp()
{
    return programTmp != nullptr;
}

} // namespace pipeline_bench
