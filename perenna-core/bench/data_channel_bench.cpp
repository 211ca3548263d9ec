// Loopback throughput of the data channel: uploads of 32 MiB files through the upload agent,
// unlimited and rate-limited, beside a bare stream of the same 2 MiB messages; pread through the
// scoped read file, sequential and random, cold and warm; memcpy of 4 KiB as this machine's limit.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "orvik/cache"
#include "orvik/data_channel/data_channel_agent.h"
#include "orvik/data_channel/scoped_data_channel_read_file.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/server_destination.h"
#include "service.grpc.pb.h"

namespace {

namespace DataChannel = orvik::Grpc::DataChannel;
constexpr size_t MiB = 1 << 20;
constexpr size_t FileSize = 32 * MiB;
constexpr size_t PieceSize = 2 * MiB;

palisor::testing::LoopbackBackupServer& server()
{
    static palisor::testing::LoopbackBackupServer instance;
    return instance;
}

orvik::AuthInfo loopbackAuth()
{
    return palisor::testing::serverDestination(orvik::AuthInfo::Krt, "127.0.0.1", server().port(), "bench-account",
                                               "token", "cred-token");
}

const std::string& fileBytes()
{
    static const std::string bytes = [] {
        std::string data(FileSize, '\0');
        std::mt19937 generator(7);
        for (char& byte : data) {
            byte = static_cast<char>(generator());
        }
        return data;
    }();
    return bytes;
}

// One 32 MiB file per iteration on one long-lived stream; the stored copy is dropped after each.
void uploadFiles(benchmark::State& state, const std::shared_ptr<orvik::RateLimiter>& limiter)
{
    orvik::DataChannelAgent agent(loopbackAuth(), limiter, nullptr, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        agent.atomicWriteFile("bench/upload", DataChannel::Bucket, fileBytes().data(), FileSize);
        state.PauseTiming();
        server().dataChannel().eraseFile("bench/upload");
        state.ResumeTiming();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
    state.counters["achieved_MBps"] = static_cast<double>(state.iterations() * FileSize) / seconds / 1e6;
}

void BM_UploadUnlimited(benchmark::State& state)
{
    uploadFiles(state, nullptr);
}
BENCHMARK(BM_UploadUnlimited)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: the limit in MB/s.
void BM_UploadLimited(benchmark::State& state)
{
    state.counters["limit_MBps"] = static_cast<double>(state.range(0));
    uploadFiles(state, std::make_shared<orvik::RateLimiter>(state.range(0) * 1000000, 1.0));
}
BENCHMARK(BM_UploadLimited)->Arg(10)->Arg(50)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same messages on a bare stub without agent, interceptors or checks.
void BM_UploadBareStream(benchmark::State& state)
{
    const auto stub =
        DataChannel::DataChannel::NewStub(grpc::CreateChannel(server().address(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.AddMetadata("account", "bench-account");
    const auto stream = stub->UploadData(&context);
    DataChannel::DataChannelStream::Request request;
    DataChannel::DataChannelStream::Response response;
    for (auto _ : state) {
        request.Clear();
        request.set_request_type(DataChannel::DataChannelStream::META_REQUEST);
        request.set_file_path("bench/bare");
        request.set_file_type(DataChannel::Bucket);
        stream->Write(request);
        request.Clear();
        request.set_request_type(DataChannel::DataChannelStream::WRITE_REQUEST);
        for (size_t offset = 0; offset < FileSize; offset += PieceSize) {
            request.set_offset(offset);
            request.set_length(PieceSize);
            request.set_data(fileBytes().data() + offset, PieceSize);
            stream->Write(request);
        }
        request.Clear();
        request.set_request_type(DataChannel::DataChannelStream::CLOSE_FILE_REQUEST);
        if (!stream->Write(request) || !stream->Read(&response)) {
            state.SkipWithError("bare stream failed");
            break;
        }
        state.PauseTiming();
        server().dataChannel().eraseFile("bench/bare");
        state.ResumeTiming();
    }
    stream->WritesDone();
    stream->Finish();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}
BENCHMARK(BM_UploadBareStream)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ReadSetup {
    ReadSetup()
    {
        server().dataChannel().putFile("bench/read", fileBytes());
        pool = std::make_shared<orvik::DataChannelReadAgentPool>(loopbackAuth());
    }
    std::shared_ptr<orvik::DataChannelReadAgentPool> pool;
};

ReadSetup& readSetup()
{
    static ReadSetup setup;
    return setup;
}

// Argument 0: sequential, 1: random. Cold: a fresh 1 MiB-page cache per pass over the file.
void BM_PreadCold(benchmark::State& state)
{
    const bool random = state.range(0) != 0;
    const size_t readSize = random ? 64 << 10 : MiB;
    std::string buffer(readSize, '\0');
    std::mt19937_64 generator(3);
    size_t bytes = 0;
    for (auto _ : state) {
        const auto cache = std::make_shared<orvik::CacheHelper>(20);
        const orvik::ScopedDataChannelReadFile file("bench/read", readSetup().pool, cache, DataChannel::Bucket);
        for (size_t done = 0; done < FileSize; done += readSize) {
            const uint64_t offset = random ? generator() % (FileSize - readSize) : done;
            file.pread(buffer.data(), readSize, offset);
        }
        bytes += FileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PreadCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: sequential, 1: random 4 KiB reads inside the 16 pages the cache holds.
void BM_PreadWarm(benchmark::State& state)
{
    const bool random = state.range(0) != 0;
    constexpr size_t ReadSize = 4096;
    constexpr size_t WarmSize = 16 * MiB;
    const auto cache = std::make_shared<orvik::CacheHelper>(20);
    const orvik::ScopedDataChannelReadFile file("bench/read", readSetup().pool, cache, DataChannel::Bucket);
    std::string buffer(WarmSize, '\0');
    file.pread(buffer.data(), WarmSize, 0);
    std::mt19937_64 generator(5);
    size_t offset = 0;
    for (auto _ : state) {
        offset = random ? generator() % (WarmSize - ReadSize) : (offset + ReadSize) % WarmSize;
        file.pread(buffer.data(), ReadSize, offset);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReadSize));
}
BENCHMARK(BM_PreadWarm)->Arg(0)->Arg(1)->UseRealTime();

void BM_Memcpy4KiB(benchmark::State& state)
{
    std::string source(4096, 'x');
    std::string target(4096, '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096));
}
BENCHMARK(BM_Memcpy4KiB);

} // namespace
