/*
 * Measures round trips of a small JSON request to an echoing server in the same process, with a
 * bare socket round trip and a 4 KiB memcpy as yardsticks. Each benchmark thread enters
 * runRequests, which takes a socket path from serverPath and connects a client of its own, so four
 * threads mean four connections to one server. The first call of serverPath starts both servers,
 * and they run on detached threads until the program ends.
 */
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/socket/request_handler.h"
#include "orvik/socket/socket_client.h"

namespace {

using orvik::RequestHandler;

// Returning the request itself keeps the handler's own work small, so the time measured is mostly
// that of transport, JSON and dispatch.
std::pair<Json::Value, bool> echo(const Json::Value& request)
{
    return {request, false};
}

// A server that lives as long as the bench program; one per thread count.
std::string startServer(uint32_t threadCnt)
{
    // Sockets live only in a directory nobody else can write.
    static const std::string directory = [] {
        // mkdtemp replaces the six X in place, hence the writable string. The directory is made
        // once and shared by the servers, whose sockets differ by thread count: 1.sock and 8.sock.
        std::string pattern = "/tmp/palisor-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }();
    const std::string path = directory + "/" + std::to_string(threadCnt) + ".sock";
    // Never deleted, because the detached thread goes on using it after this function has
    // returned. The lambda copies its captures for the same reason.
    auto* handler = new RequestHandler("bench", 0);
    std::thread([handler, path, threadCnt] {
        handler->serve({RequestHandler::ServeInfo(orvik::SocketCtx(path), threadCnt, 64, "", echo)});
    }).detach();
    // The server comes up on another thread, so a path returned without this wait could reach a
    // client before anything listens there.
    orvik::SocketClient::waitSocket(path);
    return path;
}

const std::string& serverPath(uint32_t threadCnt)
{
    // Both servers start on the first call, whichever is asked for. Any count other than 1 gets
    // the server with eight threads.
    static const std::string single = startServer(1);
    static const std::string pooled = startServer(8);
    return threadCnt == 1 ? single : pooled;
}

// Round trips of a small JSON request; reports the 99th percentile latency in microseconds.
void runRequests(benchmark::State& state, uint32_t serverThreads)
{
    const std::string& path = serverPath(serverThreads);
    orvik::SocketClient client(path, "");
    client.connect(orvik::ConvertEndian::None);
    Json::Value request;
    request["action"] = "status";
    request["job_id"] = 42;
    request["names"].append("alpha");
    request["names"].append("beta");
    std::vector<double> latencies;
    // Room for 1,048,576 samples up front, so the vector does not reallocate during the loop until
    // a thread exceeds that.
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(client.request(request, 5));
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // With 200 samples the index is 198, the second largest; a single sample gives index 0. Each
    // thread works out its own percentile and kAvgThreads reports the mean of them, which is not
    // the percentile of all samples together.
    state.counters["p99_us"] = benchmark::Counter(latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100],
                                                  benchmark::Counter::kAvgThreads);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_JsonRequestSingleThread(benchmark::State& state)
{
    runRequests(state, 1);
}
BENCHMARK(BM_JsonRequestSingleThread)->UseRealTime()->Threads(1)->Threads(4);

void BM_JsonRequestPooled(benchmark::State& state)
{
    runRequests(state, 8);
}
BENCHMARK(BM_JsonRequestPooled)->UseRealTime()->Threads(1)->Threads(4);

// The machine's limit: a one-byte round trip over a bare Unix socket pair, echoed by a thread.
void BM_BareUnixRoundTrip(benchmark::State& state)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread peer([fd = fds[1]] {
        char byte;
        // Echoes until read returns 0, which happens once the other end is closed.
        while (::read(fd, &byte, 1) == 1 && ::write(fd, &byte, 1) == 1) {
        }
    });
    char byte = 'x';
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fds[0], &byte, 1));
        benchmark::DoNotOptimize(::read(fds[0], &byte, 1));
    }
    ::close(fds[0]);
    // The order matters: closing fds[0] ends the peer's read, and joining before that would wait
    // forever. fds[1] belongs to the peer until it has been joined.
    peer.join();
    ::close(fds[1]);
}
BENCHMARK(BM_BareUnixRoundTrip)->UseRealTime();

void BM_Memcpy4KiB(benchmark::State& state)
{
    std::vector<char> from(4096, 'a');
    std::vector<char> to(4096);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Makes the compiler treat the copied bytes as observed, so it cannot remove the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Memcpy4KiB);

} // namespace
