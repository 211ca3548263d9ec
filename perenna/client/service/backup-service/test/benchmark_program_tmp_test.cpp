// The backup pipeline's benchmark program runs on a /tmp of its own, as each test program does: what it makes there,
// from its start on (the worker's socket folder among it), never reaches the /tmp of the one that started it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "palisor/testing/command.h"

namespace {

std::set<std::string> tmpEntries()
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(BenchmarkProgram, LeavesTheTmpItWasStartedWithAsItWas)
{
#ifndef BACKUP_SERVICE_BENCH_BIN
    GTEST_SKIP() << "built without the benchmarks";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the program has a /tmp of its own only as root";
    }
    const std::set<std::string> before = tmpEntries();

    // Listing its benchmarks runs all that it does at its start.
    const palisor::testing::CommandOutput listed =
        palisor::testing::runCommand({BACKUP_SERVICE_BENCH_BIN, "--benchmark_list_tests=true"});

    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("BM_WholeProduct"), std::string::npos) << listed.out;
    EXPECT_EQ(tmpEntries(), before);
#endif
}

} // namespace
