// Runs every fuzz target linked into the program over its seeds and a fixed set of mutations of
// each, one test per target. `--write-seeds=<dir>` writes the seeds as a corpus for libFuzzer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "corpus_driver.h"
#include "mutator.h"
#include "palisor/fuzz/fuzz_target.h"

namespace {

using palisor::fuzz::Target;

// Inputs per target; the mutations are shared out over its seeds.
constexpr size_t MutationsPerTarget = 1500;
constexpr int MaxReportedFindings = 5;

uint64_t seedOf(const std::string& name, size_t seedIndex)
{
    return std::hash<std::string>{}(name) ^ (seedIndex * 0x9E3779B97F4A7C15ull);
}

class CorpusRun : public ::testing::Test {
public:
    explicit CorpusRun(Target target) : _target(std::move(target)) {}

    void TestBody() override
    {
        const std::vector<std::string> seeds = _target.seeds();
        ASSERT_FALSE(seeds.empty()) << "no seeds for " << _target.name;
        const size_t perSeed = MutationsPerTarget / seeds.size() + 1;
        for (size_t s = 0; s < seeds.size(); ++s) {
            _run(seeds[s], "seed " + std::to_string(s));
            palisor::fuzz::Mutator mutator(seedOf(_target.name, s));
            for (size_t m = 0; m < perSeed && _findings < MaxReportedFindings; ++m) {
                _run(mutator.mutate(seeds[s]), "seed " + std::to_string(s) + " mutation " + std::to_string(m));
            }
        }
    }

private:
    void _run(const std::string& input, const std::string& name)
    {
        try {
            _target.entry(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        } catch (const std::exception& e) {
            ++_findings;
            ADD_FAILURE() << _target.name << ", " << name << " (" << input.size()
                          << " bytes): exception outside the library's classes: " << e.what();
        } catch (...) {
            ++_findings;
            ADD_FAILURE() << _target.name << ", " << name << ": unknown exception";
        }
    }

    Target _target;
    int _findings = 0;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AddressSanitized = true;
#else
constexpr bool AddressSanitized = false;
#endif
#else
constexpr bool AddressSanitized = false;
#endif

// A reader that allocates from an unchecked length then fails with bad_alloc (a finding) instead of
// exhausting the machine. The address sanitizer reserves its shadow memory up front and reports
// oversized allocations itself.
void limitAddressSpace()
{
    if (!AddressSanitized) {
        const rlimit limit{rlim_t{8} << 30, rlim_t{8} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
    }
}

void writeSeeds(const std::filesystem::path& dir)
{
    for (const Target& target : palisor::fuzz::registeredTargets()) {
        std::filesystem::create_directories(dir / target.name);
        const std::vector<std::string> seeds = target.seeds();
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream(dir / target.name / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
        }
    }
}

} // namespace

std::optional<int> palisor::fuzz::prepareCorpusRuns(int& argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view WriteSeeds = "--write-seeds=";
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(WriteSeeds)) {
            writeSeeds(std::string_view(argv[i]).substr(WriteSeeds.size()));
            return 0;
        }
    }
    limitAddressSpace();
    for (const Target& target : palisor::fuzz::registeredTargets()) {
        ::testing::RegisterTest("FuzzCorpus", target.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [target]() -> ::testing::Test* { return new CorpusRun(target); });
    }
    return std::nullopt;
}
