// Stream-session intake: MiB/s of a file written into a worker stream session the way a stream
// client writes it (the protocol client on the session's socket, 2 MiB records in the mapped write
// buffer with both slots in flight), from OPEN to the answered CHECKPOINT, through the session's real
// stage list against the stand-in backup server program in benchmark mode. The source bytes are made
// block by block straight into the slot, as the pipeline benchmark's feeder makes them: compare with
// BM_Pipeline/standin/lz4_encrypted/<data>/streams:1/MiB:256 and BM_Limit_Memcpy_4KiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "module/engine_state.h"
#include "orvik/env_settings.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/temp_dir.h"
#include "stand_in_process.h"
#include "support/agent_destination.h"
#include "support/shm_stream_writer.h"
#include "support/source_images.h"
#include "worker/stage_list.h"
#include "zelmdedup-agent/worker/worker_session.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

using namespace DedupAgent;
using namespace DedupAgent::Worker;
using agent_test::SourceImage;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = SourceImage::BlockSize;
constexpr uint64_t SlotLen = agent_test::ShmStreamWriter::SlotLen;

// Resp is named by the caller and Req is deduced. Both the response and the notify are dropped on
// return, so only a failure reaches the caller, as an exception built from a non-empty `err`.
template <class Resp, class Req> void call(Client& client, Command cmd, const Req& request)
{
    Resp response;
    ResponseCmd::Notify notify;
    client.send(cmd, request, response, notify);
    if (!response.err.empty()) {
        throw std::runtime_error("command " + std::to_string(cmd) + " failed: " + response.err);
    }
}

// One stand-in, repository (LZ4 and encryption), session and stream per benchmark case; a new file
// and checkpoint every run.
class SessionBench {
public:
    SessionBench() : _standIn({"--benchmark"}), _grpcPort(orvik::DefaultGrpcPortEnvKey, std::to_string(_standIn.port()))
    {
        // The repository must exist on disk before EngineState is given the same path. The
        // temporary agent is needed for the creation only.
        DedupEngine::RepositoryAgent(orvik::Path(_root.path()))
            .create({DedupEngine::CompressAlgorithm::LZ4, DedupEngine::EncryptAlgorithm::X25519},
                    orvik::AgentRepoType::FS, orvik::AuthInfo::Krt, DedupEngine::DedupSource::Server);
        _es =
            std::make_shared<EngineState>(orvik::Path(_root.path()), StreamOperationMode{true, BackupFileMode::Normal},
                                          orvik::AuthInfo::Krt, [](bool) {});
        // The pools below share this notify, so it is bound to the loop first. Its handler ignores
        // the exception, so a stage failure does not end the benchmark through here.
        _poolErrors->initExcept(&_workerIO, [](std::exception_ptr) {});
        for (const auto& properties :
             getModulesProperties(_es->getStreamOperationMode(), _es->agentRepoInfo(), orvik::AuthInfo::Krt)) {
            _pools.push_back(std::make_shared<Parallel::ThreadPool>(
                properties.type, properties.threadMode, static_cast<int>(properties.threadNum), _poolErrors));
        }
        // `_guard` already holds the loop open, so run() does not return while nothing is queued
        // yet.
        _workerLoop = std::thread([this] { _workerIO.run(); });
        const std::string path = orvik::ScopedTempFile(orvik::Path(_sockets / "s.sock"), true).preserve().str();
        _session = std::make_shared<WorkerSession>(orvik::Path(path), _es, _pools);
        // The session must be initialised on its socket path before the client connects to it. The
        // end callback captures `this`, which is why the destructor waits for `_done`.
        auto done = std::make_unique<Parallel::Notify>();
        done->init(&_workerIO, [this] { _done = true; });
        _session->init(std::move(done));
        _client.connect(path);

        RequestCmd::OpenWorkerStream open;
        open.name = "bench";
        open.rootPath = _root.path();
        open.authText = agent_test::krtDestination(_standIn.port()).serialize();
        open.cryptoKey = std::string(32, 'k');
        // Sent without call(), which would throw the response away: its shmName and shmSize are
        // needed for the mapping below.
        ResponseCmd::OpenWorkerStream opened;
        ResponseCmd::Notify notify;
        _client.send(CMD_OPEN_WORKER_STREAM, open, opened, notify);
        if (!opened.err.empty()) {
            throw std::runtime_error("open stream failed: " + opened.err);
        }
        // MAP_SHARED with write access lets the bytes put in the slots reach the session without
        // passing through the socket.
        _shm = std::make_unique<orvik::ScopedSharedMem>(opened.shmName, O_RDWR, 0600, opened.shmSize,
                                                        PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    }
    // Teardown runs in dependency order: end the session, then release the mapping, the session,
    // the pools and the loop, and the engine state last. If the close command fails, the session
    // is told to end directly. The wait for `_done` is bounded to one minute, after which teardown
    // goes on regardless.
    ~SessionBench()
    {
        try {
            call<ResponseCmd::CloseWorkerStream>(_client, CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream());
        } catch (const std::exception&) {
            _session->notifyToEnd();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!_done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _shm.reset();
        _session.reset();
        for (const auto& pool : _pools) {
            pool->stop();
        }
        // Without dropping the guard, run() would keep waiting for work and the join would never
        // return.
        _guard.reset();
        _workerLoop.join();
        _es->releaseBeforeExit();
    }

    // One file of `bytes`, random blocks of seeds not used before or zeros, written as data.
    void backup(uint64_t run, bool zero, uint64_t bytes)
    {
        RequestCmd::Open open;
        open.file_path = "bench/" + std::to_string(run) + ".img";
        call<ResponseCmd::Open>(_client, CMD_OPEN, open);
        agent_test::ShmStreamWriter(_client, static_cast<char*>(_shm->get()))
            .writeFile(0, bytes, SlotLen, [&](uint64_t start, char* slot) {
                // The last slot may be partly filled: with 2 MiB slots, a 5 MiB file gives lengths
                // of 2, 2 and 1 MiB.
                const uint64_t length = std::min(SlotLen, bytes - start);
                for (uint64_t at = 0; at < length; at += Block) {
                    if (zero) {
                        std::memset(slot + at, 0, Block);
                    } else {
                        // The run number sits above bit 40 and the file's block index below it:
                        // block 3 has seed 3 in run 0 and 2^40 + 3 in run 1. Runs therefore share
                        // no seed while a file has fewer than 2^40 blocks, and a later run does
                        // not repeat an earlier one's data.
                        agent_test::fillRandomBlock(slot + at, (run << 40) + (start + at) / Block);
                    }
                }
                RequestCmd::WriteShm request;
                RequestCmd::WriteShm::DataRecord record;
                // The offset is the position in the file, not in the slot. One record covers the
                // whole slot.
                record.offset = static_cast<int64_t>(start);
                record.len = static_cast<int64_t>(length);
                // Zero blocks are also declared as data, so the session is not told in advance
                // that they are zeros.
                record.type = DedupEngine::Data;
                request.records.push_back(record);
                return request;
            });
        RequestCmd::Close close;
        close.fileSize = static_cast<int64_t>(bytes);
        call<ResponseCmd::Close>(_client, CMD_CLOSE, close);
        RequestCmd::CheckPoint checkpoint;
        checkpoint.rootPath = _root.path();
        // Only the checkpoint command is timed here; the sum grows over all runs and is averaged
        // by the benchmark.
        const auto start = std::chrono::steady_clock::now();
        call<ResponseCmd::CheckPoint>(_client, CMD_CHECKPOINT, checkpoint);
        checkpointSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Time the CHECKPOINTs took: the drain of the stages, the server's checkpoint and the commit.
    double checkpointSeconds = 0;

private:
    agent_bench::StandInProcess _standIn;
    palisor::testing::ScopedEnv _grpcPort;
    palisor::testing::TempDir _root;
    palisor::testing::TempDir _sockets;
    std::shared_ptr<EngineState> _es;
    boost::asio::io_context _workerIO;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            _workerIO.get_executor());
    std::shared_ptr<Parallel::Notify> _poolErrors = std::make_shared<Parallel::Notify>();
    std::vector<std::shared_ptr<Parallel::ThreadPool>> _pools;
    std::thread _workerLoop;
    // Atomic because the end callback sets it while the destroying thread polls it.
    std::atomic<bool> _done{false};
    std::shared_ptr<WorkerSession> _session;
    Client _client;
    std::unique_ptr<orvik::ScopedSharedMem> _shm;
};

void BM_SessionIntake(benchmark::State& state, bool zero, uint64_t bytes)
{
    // Built before the timed loop and destroyed after it, so process start, repository creation
    // and teardown stay out of the rate. Making the source bytes is inside it.
    SessionBench bench;
    uint64_t run = 0;
    for (auto _ : state) {
        bench.backup(run++, zero, bytes);
    }
    const uint64_t sourceBytes = state.iterations() * bytes;
    // kIsRate divides by the elapsed time: two runs of 256 MiB in 4 s show as 128 MiB/s,
    // checkpoints included.
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(sourceBytes) / MiB, benchmark::Counter::kIsRate);
    // Mean per run: 0.5 s summed over two runs gives 250 ms.
    state.counters["checkpoint_ms"] = bench.checkpointSeconds * 1000 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(sourceBytes));
}

// The variable exists for its initialiser, which registers both cases before main() runs.
const bool sessionCasesRegistered = [] {
    for (const auto& [name, zero] : {std::pair{"random", false}, {"zero", true}}) {
        benchmark::RegisterBenchmark(
            (std::string("BM_SessionIntake/standin/lz4_encrypted/") + name + "/MiB:256").c_str(), BM_SessionIntake,
            zero, 256 * MiB)
            ->UseRealTime()
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
