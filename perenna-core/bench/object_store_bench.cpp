// Upload and download throughput of 32 MiB objects through the cloud object-storage agent to the
// loopback object store, one stream and eight in parallel (each stream with its own agent); MD5 of
// 4 KiB beside them, next to the memcpy of 4 KiB, as this machine's limits.
#include <benchmark/benchmark.h>

#include <string>

#include "orvik/encoding.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_object_store.h"
#include "palisor/testing/temp_dir.h"
#include "transfer_agent/transfer_agent_zelm_cloud.h"

namespace {

// 32 << 20 is 33,554,432 bytes. The stored objects and the source files are made with this length
// and the download asks for it as its range, so the three have to change together.
constexpr size_t ObjectSize = 32 << 20;
constexpr const char* Container = "bench";

// Prepares one source file and one stored "down/" object for each stream index from 0 to 7. A
// benchmark registered with more than eight threads needs a longer loop here, since its higher
// indexes would have neither.
struct Setup {
    Setup()
    {
        store.createContainer(Container);
        const std::string bytes(ObjectSize, 'o');
        for (int t = 0; t < 8; ++t) {
            palisor::testing::writeFile(source(t), bytes);
            store.putObject(Container, "down/" + std::to_string(t), bytes);
        }
    }
    std::string source(int t) const { return dir / ("source" + std::to_string(t)); }

    palisor::testing::LoopbackObjectStore store;
    palisor::testing::TempDir dir;
};

Setup& setup()
{
    // Built by the first caller, while other benchmark threads that arrive meanwhile wait for it.
    // The benchmarks come here before their timed loops, so filling the store is not measured.
    static Setup instance;
    return instance;
}

std::unique_ptr<orvik::TransferAgentZelmCloud> makeAgent()
{
    // The key signs only storage-access calls, which an agent given its access never makes.
    const orvik::AuthCredential credential("", "sso", "unused-key", "", "", "", std::nullopt, {}, "",
                                           orvik::AuthCredential::NORMAL_SSOID);
    orvik::AuthInfo::DestinationInfo destination;
    destination.type = orvik::AuthInfo::VyreBackup;
    const orvik::AuthInfo auth("acct", "tok", credential, destination);
    const orvik::SwiftInfo swift{setup().store.storageUrl(), Container, setup().store.token(), orvik::Path("acct")};
    return std::make_unique<orvik::TransferAgentZelmCloud>(auth, orvik::DedupResourceContext("acct", std::nullopt),
                                                           swift);
}

void BM_ObjectUpload32MiB(benchmark::State& state)
{
    const auto agent = makeAgent();
    // The thread index keeps parallel streams apart: thread 3 sends source3 to up/3, and each
    // further iteration sends to that same name.
    const orvik::Path source(setup().source(state.thread_index()));
    const orvik::Path remote("up/" + std::to_string(state.thread_index()));
    for (auto _ : state) {
        agent->sendFile(source, remote, {}, nullptr);
    }
    // Each thread reports only its own iterations and the library adds the threads up, so eight
    // streams show their combined throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize));
}
// Wall-clock time is what counts, because the CPU time of the calling thread would leave out its
// waits for the store.
BENCHMARK(BM_ObjectUpload32MiB)->Threads(1)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObjectDownload32MiB(benchmark::State& state)
{
    const auto agent = makeAgent();
    const orvik::Path remote("down/" + std::to_string(state.thread_index()));
    const orvik::Path target(setup().dir / ("target" + std::to_string(state.thread_index())));
    for (auto _ : state) {
        // Offset 0 with the full length asks for the whole object in one range.
        agent->recvFileRange(remote, target, 0, ObjectSize);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize));
}
BENCHMARK(BM_ObjectDownload32MiB)->Threads(1)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5Of4KiB(benchmark::State& state)
{
    const std::string block(4096, 'm');
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop a digest that nobody reads.
        benchmark::DoNotOptimize(orvik::getMD5Hex(block));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Md5Of4KiB);

} // namespace
