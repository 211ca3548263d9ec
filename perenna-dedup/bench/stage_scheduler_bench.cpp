// Scheduler overhead: jobs through four no-op stages on shared pools of 1, 2 and 4 threads, for
// one chain and for 16 chains at once, and how evenly the round-robin dispatcher serves 16 chains.
// SHA-256 of one 4 MiB job on one core is printed beside them as the budget (aim: below 1% of it).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zelmdedup-engine/parallel/job_chain.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"

namespace {

using namespace DedupAgent;
using namespace DedupAgent::Parallel;

// Drives jobs that carry no work through chains of four stages, so the time measured is that of
// the scheduler. A Feeder owns one JobChain and tops up its first queue; the stages run on the
// ThreadPools in Pools, which the chains share. The chain reports back through callbacks bound to
// an io_context, which runChains and detachAll run from the benchmark's own thread. A pass feeds,
// runs until a condition holds, and detaches the chains before the feeders are destroyed.
struct EmptyJob : Job {
    bool isEOF() const override { return false; }
};

class NoOpModule : public Module {
public:
    // served may be null, and then nothing is counted.
    NoOpModule(ModuleType type, std::atomic<uint64_t>* served) : Module(type), _served(served) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&) override
    {
        if (_served != nullptr) {
            // Relaxed order is enough, since the counter stands alone and no other data is
            // published through it.
            _served->fetch_add(1, std::memory_order_relaxed);
        }
        emit(job, -1);
        return 0;
    }
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return {}; }

private:
    std::atomic<uint64_t>* _served;
};

// Sets the order of the stages. Pools makes one pool per entry and Feeder pairs entry i with pool
// i, so both follow this array.
constexpr ModuleType StageTypes[] = {ModuleType::CHUNKING, ModuleType::DEDUPING, ModuleType::COMPRESSING,
                                     ModuleType::UPLOADING};

// One stream: feeds `jobs` jobs while the first queue has room; `finished` is set when all are done.
class Feeder {
public:
    Feeder(boost::asio::io_context& owner, uint8_t id, uint64_t jobs,
           const std::vector<std::shared_ptr<ThreadPool>>& pools, std::atomic<uint64_t>* served)
        : _jobs(jobs)
    {
        JobChain::Hook hook;
        // The callbacks capture this, so a Feeder must stay at its address; the benchmarks hold
        // them by unique_ptr for that.
        hook.notifyQueueAvail->init(&owner, [this] { feed(); });
        // Both tests are needed: the chain can run empty while jobs are still waiting to be fed.
        hook.notifyNoJob->init(&owner, [this] { finished = _fed == _jobs && !chain->hasJob(); });
        hook.notifyDetach->initIntParam(&owner, [this](int) { ++detached; });
        // Rethrown inside the handler, so an error leaves run_one and is not lost.
        hook.notifyErr->initExcept(&owner, [](ExceptionPtr eptr) { std::rethrow_exception(eptr); });
        chain = std::make_shared<JobChain>(id, hook, nullptr);
        for (size_t i = 0; i < pools.size(); ++i) {
            // Only the first stage gets the counter, so a job counts once and not four times.
            chain->then(std::make_unique<NoOpModule>(StageTypes[i], i == 0 ? served : nullptr), pools[i], 64);
        }
    }

    void feed()
    {
        bool isFull = false;
        // Stops at the first enqueue that reports a full queue. That job counts as fed, and the
        // next notifyQueueAvail goes on from _fed.
        while (_fed < _jobs && !isFull) {
            chain->enqueue(std::make_unique<EmptyJob>(), isFull);
            ++_fed;
        }
    }

    std::shared_ptr<JobChain> chain;
    bool finished = false;
    size_t detached = 0;

private:
    const uint64_t _jobs;
    uint64_t _fed = 0;
};

struct Pools {
    Pools(boost::asio::io_context& owner, int threads)
    {
        errn->initExcept(&owner, [](ExceptionPtr eptr) { std::rethrow_exception(eptr); });
        for (ModuleType type : StageTypes) {
            pools.push_back(std::make_shared<ThreadPool>(type, MODE_MULTI_THREAD, threads, errn));
        }
    }
    ~Pools()
    {
        for (auto& pool : pools) {
            pool->stop();
        }
    }
    std::shared_ptr<Notify> errn = std::make_shared<Notify>();
    std::vector<std::shared_ptr<ThreadPool>> pools;
};

void runChains(boost::asio::io_context& owner, std::vector<std::unique_ptr<Feeder>>& feeders,
               const std::function<bool()>& stop)
{
    for (auto& feeder : feeders) {
        feeder->feed();
    }
    // The condition is checked before each handler, so it is seen as soon as the handler that
    // fulfils it returns.
    while (!stop()) {
        owner.run_one();
    }
}

void detachAll(boost::asio::io_context& owner, std::vector<std::unique_ptr<Feeder>>& feeders)
{
    // Detaching is started for the whole set first, so the chains can wind down side by side while
    // the loop below waits for them in turn.
    for (auto& feeder : feeders) {
        feeder->chain->detach();
    }
    for (auto& feeder : feeders) {
        // One notice is expected per stage, four in all. Handlers of other feeders run here too,
        // so a later feeder may already have its four. The chain is released only after that.
        while (feeder->detached < std::size(StageTypes)) {
            owner.run_one();
        }
        feeder->chain->release();
    }
}

void BM_FourNoOpStages(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const int chains = static_cast<int>(state.range(1));
    constexpr uint64_t JobsPerChain = 20000;
    boost::asio::io_context owner;
    // Without the guard, run_one would return at once whenever no handler is pending, and leave
    // the io_context stopped.
    auto keepOpen = boost::asio::make_work_guard(owner);
    Pools pools(owner, threads);
    for (auto _ : state) {
        std::vector<std::unique_ptr<Feeder>> feeders;
        for (int id = 0; id < chains; ++id) {
            feeders.push_back(
                std::make_unique<Feeder>(owner, static_cast<uint8_t>(id), JobsPerChain, pools.pools, nullptr));
        }
        runChains(owner, feeders, [&] {
            return std::all_of(feeders.begin(), feeders.end(), [](const auto& f) { return f->finished; });
        });
        state.PauseTiming();
        detachAll(owner, feeders);
        state.ResumeTiming();
    }
    const double jobs = static_cast<double>(state.iterations()) * JobsPerChain * chains;
    state.counters["jobs/s"] = benchmark::Counter(jobs, benchmark::Counter::kIsRate);
    // The inverted rate gives time per job: 320000 jobs in 0.16 s are 0.00032 / 0.16 = 0.002,
    // inverted 500 ns.
    state.counters["ns/job"] =
        benchmark::Counter(jobs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The stages run on pool threads, so the wall clock is used; the CPU time of the calling thread
// would leave their work out.
BENCHMARK(BM_FourNoOpStages)
    ->ArgsProduct({{1, 2, 4}, {1, 16}})
    ->ArgNames({"threads", "chains"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Fairness: 16 chains each with more work than the run takes; when the first chain is done, the
// least-served chain's share of the most-served one's jobs.
void BM_DispatcherFairness(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    constexpr int Chains = 16;
    constexpr uint64_t JobsPerChain = 5000;
    boost::asio::io_context owner;
    auto keepOpen = boost::asio::make_work_guard(owner);
    Pools pools(owner, threads);
    double worstShare = 1;
    for (auto _ : state) {
        // Sized once and declared before the feeders: the stages keep pointers to its elements,
        // which must neither move nor go first.
        std::vector<std::atomic<uint64_t>> served(Chains);
        std::vector<std::unique_ptr<Feeder>> feeders;
        for (int id = 0; id < Chains; ++id) {
            feeders.push_back(
                std::make_unique<Feeder>(owner, static_cast<uint8_t>(id), JobsPerChain, pools.pools, &served[id]));
        }
        uint64_t least = 0;
        uint64_t most = 0;
        runChains(owner, feeders, [&] {
            auto [lo, hi] = std::minmax_element(served.begin(), served.end(),
                                                [](const auto& a, const auto& b) { return a.load() < b.load(); });
            least = lo->load();
            most = hi->load();
            // Ends the sample when the most-served chain reaches 2500 of its 5000 jobs, while the
            // others should still have work. The workers go on counting meanwhile, so the two
            // values are a close snapshot.
            return most >= JobsPerChain / 2;
        });
        // Keeps the lowest share over the passes: 2000 against 2500 jobs gives 0.8.
        worstShare = std::min(worstShare, most == 0 ? 1.0 : static_cast<double>(least) / static_cast<double>(most));
        // Lets the remaining jobs finish before detaching. The repeated feed() does no harm, as it
        // goes on from _fed.
        runChains(owner, feeders, [&] {
            return std::all_of(feeders.begin(), feeders.end(), [](const auto& f) { return f->finished; });
        });
        detachAll(owner, feeders);
    }
    state.counters["least/most served"] = worstShare;
}
BENCHMARK(BM_DispatcherFairness)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// Budget: what one core needs to fingerprint one 4 MiB job.
void BM_Limit_Sha256_4MiB(benchmark::State& state)
{
    // SHA-256 does the same work whatever the bytes are, so a constant fill will do.
    const std::string data(4 << 20, 'x');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Limit_Sha256_4MiB)->Unit(benchmark::kMillisecond);

} // namespace
