// The two hot stream calls on loopback: a dedup query with a 2048-entry payload and a write update,
// through the backup client and through a bare stub; calls per second and the p99 latency. A
// memcpy of the payload stands beside them as this machine's limit.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "backup_service.grpc.pb.h"
#include "orvik/authinfo.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/server_destination.h"
#include "stream.pb.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace {

namespace Stream = DedupEngine::Grpc::Backup::Stream;
using DedupAgent::Grpc::BackupApi;

// Sizes both directions of the query: the request is 4 + 2048 * 40 = 81924 bytes and the prepared
// answer 4 + 2048 * 9 = 18436 bytes, so a change here moves both together.
constexpr size_t QueryEntries = 2048;
// Offset and fingerprint per entry, behind the check word.
constexpr size_t QueryBytes = 4 + QueryEntries * (8 + 32);

// Builds the full gRPC path, "/" + service + "/" + method, under which an answer is registered
// with the loopback server.
std::string method(const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1.BackupStream/" + rpc;
}

// One server serves the four RPC benchmarks. It starts on the first call, from whichever benchmark
// runs first, and both answers are set before the reference is handed out, so no call can arrive
// ahead of them.
palisor::testing::LoopbackBackupServer& server()
{
    // The lambda runs once, as the initialiser of a local static. The server is itself static
    // inside it, so the reference stays valid after the lambda returns.
    static palisor::testing::LoopbackBackupServer& instance = []() -> palisor::testing::LoopbackBackupServer& {
        static palisor::testing::LoopbackBackupServer started;
        Stream::DedupQuery::Response answer;
        answer.set_result(std::string(4 + QueryEntries * 9, '\x01'));
        started.setStanding(method("DedupQuery"), palisor::testing::Outcome::reply(answer));
        Stream::WriteFile::Response committed;
        committed.set_commit_id(1);
        started.setStanding(method("WriteFile"), palisor::testing::Outcome::reply(committed));
        return started;
    }();
    return instance;
}

// Reading the port starts the server if it is not running yet.
orvik::AuthInfo loopbackAuth()
{
    return palisor::testing::serverDestination(orvik::AuthInfo::Krt, "127.0.0.1", server().port(), "bench-account",
                                               "stream-token", "cred-token");
}

// The bytes are filler of the right length, check word included; the standing answer is fixed
// beforehand and does not depend on them.
Stream::DedupQuery::Request queryRequest()
{
    Stream::DedupQuery::Request request;
    request.set_fingerprint(std::string(QueryBytes, '\x5a'));
    request.set_file_id(9);
    return request;
}

// Built with the client's own generators, so the bare stub and the client send the same message.
// The string is 25 * 64 = 1600 bytes.
Stream::WriteFile::Request writeRequest()
{
    std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(9, std::string(25 * 64, 'S'), 1 << 20, {})};
    return BackupApi::genWriteFileRequest(1 << 20, std::move(files));
}

// Runs `call` per iteration and reports its p99 in microseconds.
template <typename Call> void timed(benchmark::State& state, Call call)
{
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        // The elapsed time is computed before the vector grows, so growth is not part of a sample.
        // It does count in the loop's own time and so in calls_per_s.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Without a sample, size() - 1 would wrap around and the lookup below would read out of
    // bounds.
    if (!micros.empty()) {
        // 1000 samples give index 990; 100 give 99, the slowest call; a single one gives 0.
        const size_t p99 = std::min(micros.size() - 1, micros.size() * 99 / 100);
        // Puts only the p99 sample in its sorted place, which is cheaper than a full sort. The
        // samples are no longer in call order afterwards.
        std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(p99), micros.end());
        state.counters["p99_us"] = micros[p99];
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DedupQueryBareStub(benchmark::State& state)
{
    // The channel and stub are made once, outside the timed loop. gRPC connects lazily, so the
    // first call also pays for the connection.
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupStream::NewStub(
        grpc::CreateChannel(server().address(), grpc::InsecureChannelCredentials()));
    const Stream::DedupQuery::Request request = queryRequest();
    timed(state, [&] {
        // A ClientContext may serve one call only, so each iteration needs a new one.
        grpc::ClientContext context;
        Stream::DedupQuery::Response response;
        if (!stub->DedupQuery(&context, request, &response).ok()) {
            // Marks the run as failed and stops the loop after this iteration; the lambda itself
            // still returns normally.
            state.SkipWithError("DedupQuery failed");
        }
    });
}
// The thread mostly waits for the reply, so a rate over CPU time would come out far too high; wall
// time counts the wait.
BENCHMARK(BM_DedupQueryBareStub)->UseRealTime();

// Sends the same request as the bare stub, so the gap between the two results is what the client
// layer adds.
void BM_DedupQueryClient(benchmark::State& state)
{
    BackupApi api(loopbackAuth(), nullptr);
    const Stream::DedupQuery::Request request = queryRequest();
    timed(state, [&] { benchmark::DoNotOptimize(api.dedupQuery(request)); });
}
BENCHMARK(BM_DedupQueryClient)->UseRealTime();

void BM_WriteUpdateBareStub(benchmark::State& state)
{
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupStream::NewStub(
        grpc::CreateChannel(server().address(), grpc::InsecureChannelCredentials()));
    const Stream::WriteFile::Request request = writeRequest();
    timed(state, [&] {
        grpc::ClientContext context;
        Stream::WriteFile::Response response;
        if (!stub->WriteFile(&context, request, &response).ok()) {
            state.SkipWithError("WriteFile failed");
        }
    });
}
BENCHMARK(BM_WriteUpdateBareStub)->UseRealTime();

void BM_WriteUpdateClient(benchmark::State& state)
{
    BackupApi api(loopbackAuth(), nullptr);
    const Stream::WriteFile::Request request = writeRequest();
    // Keeps the result in use, so the compiler cannot treat the call's outcome as dead.
    timed(state, [&] { benchmark::DoNotOptimize(api.writeUpdate(request)); });
}
BENCHMARK(BM_WriteUpdateClient)->UseRealTime();

void BM_MemcpyOfTheQueryPayload(benchmark::State& state)
{
    std::vector<char> from(QueryBytes, 'a');
    std::vector<char> to(QueryBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Makes the compiler assume the copied bytes are read, otherwise it could drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * QueryBytes));
}
BENCHMARK(BM_MemcpyOfTheQueryPayload);

} // namespace
