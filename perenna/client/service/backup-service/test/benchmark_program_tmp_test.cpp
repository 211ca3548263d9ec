// The backup pipeline's benchmark program runs on a /tmp of its own, as each test program does: what it makes there,
// from its start on (the worker's socket folder among it), never reaches the /tmp of the one that started it, while
// the results file it is told to write does. Without a /tmp of its own, the benchmarks that need one stop.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/private_tmp.h"
#include "palisor/testing/temp_dir.h"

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

// The results file is named below the /tmp the program is started with (this test's, which covers the machine's):
// by the flag or by the environment, as the benchmark library reads it; one in a folder missing there fails the run.
TEST(BenchmarkProgram, WritesItsResultsWhereTheyAreNamed)
{
#ifndef BACKUP_SERVICE_BENCH_BIN
    GTEST_SKIP() << "built without the benchmarks";
#else
    if (std::getenv(palisor::testing::kPrivateTmpVariable) == nullptr) {
        GTEST_SKIP() << "the test program has no /tmp of its own to name the results file in";
    }
    struct Case {
        const char* name;
        bool byEnvironment;
        const char* file;
        bool written;
    };
    const std::vector<Case> cases = {
        {"by --benchmark_out", false, "results.json", true},
        {"by BENCHMARK_OUT", true, "results.json", true},
        {"in a missing folder", false, "missing/results.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const palisor::testing::TempDir folder("/tmp");
        const std::string results = folder / c.file;
        // The cheapest benchmark of the program, briefly.
        std::vector<std::string> argv = {BACKUP_SERVICE_BENCH_BIN, "--benchmark_filter=^BM_Memcpy$",
                                         "--benchmark_min_time=0.01"};
        std::optional<palisor::testing::ScopedEnv> setting;
        if (c.byEnvironment) {
            setting.emplace("BENCHMARK_OUT", results);
        } else {
            argv.push_back("--benchmark_out=" + results);
        }

        const palisor::testing::CommandOutput run = palisor::testing::runCommand(argv);

        if (c.written) {
            EXPECT_EQ(run.status, 0) << run.err;
            const std::string written = palisor::testing::readFile(results);
            EXPECT_NE(written.find("\"name\": \"BM_Memcpy\""), std::string::npos) << written;
        } else {
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_NE(run.err.find(results), std::string::npos) << run.err;
            EXPECT_FALSE(std::filesystem::exists(results));
        }
    }
#endif
}

// Run as root without CAP_SYS_ADMIN, the program gets no /tmp of its own; the whole product's benchmark says so and
// stops rather than run on the /tmp it was started with.
TEST(BenchmarkProgram, WholeProductStopsWithoutATmpOfItsOwn)
{
#ifndef BACKUP_SERVICE_BENCH_BIN
    GTEST_SKIP() << "built without the benchmarks";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the program as root without CAP_SYS_ADMIN";
    }
    palisor::testing::runInForkedChild(
        [] {
            // Out of the bounding set, the capability is not the started program's either.
            ASSERT_EQ(::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0), 0) << std::strerror(errno);
            // Should the benchmark run after all, it runs small.
            ASSERT_EQ(::setenv("PALISOR_BENCH_IMAGE_MIB", "64", 1), 0);
            ASSERT_EQ(::setenv("PALISOR_BENCH_PASSES", "backups", 1), 0);
        },
        [] {
            const palisor::testing::CommandOutput run =
                palisor::testing::runCommand({BACKUP_SERVICE_BENCH_BIN, "--benchmark_filter=^BM_WholeProduct/"});

            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("no private /tmp without CAP_SYS_ADMIN"), std::string::npos) << run.err;
            EXPECT_NE(
                run.out.find("needs root for loop devices, private mount namespaces and a /tmp of the program's own"),
                std::string::npos)
                << run.out;
        });
#endif
}

} // namespace
