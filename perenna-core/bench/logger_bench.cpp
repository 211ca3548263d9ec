#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "orvik/logger.h"

namespace {

constexpr const char* kFlag = "logger_bench";

// One thread-safe file logger for the whole run, in a directory removed at exit; a small
// rotation count keeps the disk use bounded.
class BenchLog {
public:
    BenchLog()
    {
        char pattern[] = "/tmp/logger_bench.XXXXXX";
        _dir = ::mkdtemp(pattern);
        Logger::Initialize(Logger::FILE_LOGGER, _dir + "/bench.log", "", "", 3, Logger::ThreadSafe, kFlag);
    }
    ~BenchLog()
    {
        Logger::Destroy(kFlag);
        std::filesystem::remove_all(_dir);
    }

private:
    std::string _dir;
};

void ensureLog()
{
    static BenchLog log;
}

void BM_LogLine(benchmark::State& state)
{
    ensureLog();
    int64_t n = 0;
    for (auto _ : state) {
        Logger::LogMsg(kFlag, Logger::L_INFO, Logger::DEFAULT_COMPONENT, "[INFO][%s:%d](%u,%lu)%s line %ld of %s",
                       "logger_bench.cpp", __LINE__, 1u, 2ul, "", static_cast<long>(++n), "a typical message");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();

// A DEBUG call under the default INFO level: the cost every disabled debug line pays.
void BM_SuppressedDebugMacro(benchmark::State& state)
{
    std::string text = "not formatted";
    for (auto _ : state) {
        ORVIK_LOG_DEBUG("value [%s]", text.c_str());
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedDebugMacro)->Threads(1)->Threads(8)->UseRealTime();

void BM_SuppressedDebugLogMsg(benchmark::State& state)
{
    for (auto _ : state) {
        Logger::LogMsg(Logger::L_DEBUG, Logger::DEFAULT_COMPONENT, "[DEBUG] value [%d]", 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedDebugLogMsg);

} // namespace
