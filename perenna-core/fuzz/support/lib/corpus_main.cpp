// The main of a corpus driver program. Built into the program, which links the test library: some readers work on
// fixed paths in /tmp (the shared-memory folder), and their runs get a /tmp of their own as every test program's do.
#include <gtest/gtest.h>

#include "corpus_driver.h"
#include "palisor/testing/private_tmp.h"

int main(int argc, char** argv)
{
    if (const std::optional<int> done = palisor::fuzz::prepareCorpusRuns(argc, argv)) {
        return *done;
    }
    const auto tmp = palisor::testing::privateTmpOfTestProgram();
    return RUN_ALL_TESTS();
}
