// Round trips of WriteShm requests between the worker protocol's client and a worker session on its
// own I/O thread: messages per second and the 99th-percentile round trip, for 1, 64 and 1024 data
// records per request, the archive's share of the cost growing with the count. The memory-copy and
// SHA-256 limits of bucket_bench run in the same program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/worker_test_session.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

using namespace worker_test;

void BM_WorkerWriteShmRoundTrip(benchmark::State& state)
{
    const auto recordCount = static_cast<size_t>(state.range(0));
    TestServer server;
    Client client;
    client.connect(server.path(), 131072);

    Req::WriteShm write;
    for (size_t i = 0; i < recordCount; ++i) {
        write.records.push_back({static_cast<int64_t>(i) << 12, 4096, DedupEngine::Data,
                                 static_cast<int32_t>(i % 256) << 12, orvik::ChargeInfo::ByTransferSize});
    }
    Resp::WriteShm written;
    Resp::Notify nerr;
    std::vector<double> roundTrips;
    for (auto _ : state) {
        ++write.seqId;
        const auto start = std::chrono::steady_clock::now();
        client.send(CMD_WRITE_SHM, write, written, nerr);
        roundTrips.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(roundTrips.begin(), roundTrips.end());
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["p99_us"] = roundTrips.empty() ? 0 : roundTrips[roundTrips.size() * 99 / 100];
}
BENCHMARK(BM_WorkerWriteShmRoundTrip)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

} // namespace
