// What the backup pipeline's benchmarks share: the stand-in backup server as a program of its own in its benchmark
// mode (over TLS, as the service always speaks to it), the service's stores and the management service's REST
// stand-in, the service's repository stream through a real PalisorProxy child, the backup context of one image
// backup, the product's stages with their threads' CPU time kept, and the figures of a run.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_server.h"
#include "event-handlers/backup/pipeline/backup_align_worker.h"
#include "event-handlers/backup/pipeline/backup_upload_worker.h"
#include "helper/stream_helper_holder.h"
#include "host_load.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/process_table.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "pipeline_manager.h"
#include "private_tmp_of_program.h"
#include "stand_in_process.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace pipeline_bench {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kAccount = "1234";
constexpr const char* kStreamToken = "bench-stream-token";
constexpr const char* kImage = "D(abc)";
constexpr uint64_t kTask = 31;

// A size in MiB from the environment setting `name`, else `fallback`.
inline uint64_t sizeSetting(const char* name, uint64_t fallback)
{
    const char* setting = std::getenv(name);
    return setting != nullptr ? std::stoull(setting) : fallback;
}

inline double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline double processCpuSeconds(pid_t pid)
{
    return static_cast<double>(agent_bench::processCpuTicks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A product stage that keeps the CPU time its thread spent in `run`; read it once the manager is gone.
template <typename Stage> class Timed : public Stage {
public:
    using Stage::Stage;
    void run() override
    {
        const double start = threadCpuSeconds();
        Stage::run();
        cpuSeconds = threadCpuSeconds() - start;
    }
    double cpuSeconds = 0;
};

// The process this one started last under `name` (as /proc shows it, at most 15 characters); -1 when none.
inline pid_t childNamed(const std::string& name)
{
    pid_t found = -1;
    for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
        if (child.name == name) {
            found = std::max(found, child.pid);
        }
    }
    return found;
}

using agent_bench::BenchmarkServer;

// The service's side of one stream into the server: the stores the login reads, a working space for the worker's
// log, an LZ4 repository (encrypted or not, as it was made), the stream helper in its holder with an initialised
// stream, and the management service's REST stand-in for the renames and progress reports. Needs the private
// socket directory (root).
class StreamTarget {
public:
    explicit StreamTarget(const BenchmarkServer& server, bool encrypted)
        : _workspaceEnv("VYRE_WORKING_SPACE", _workspace.path()), _nginxPort("DEFAULT_NGINX_PORT", std::nullopt),
          _dedupAddress("DEDUP_SERVER_ADDRESS", std::nullopt)
    {
        ::mkdir((_workspace / "log").c_str(), 0755);
        if (SystemDB::initialize(_dir / "system-db.sqlite") != 0) {
            throw std::runtime_error("cannot open the system database");
        }
        BackupDataManager::getInstance().reset();
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address, address, address});
        const auto keys = std::make_shared<DedupAgent::CryptoKeyStore>();
        if (encrypted) {
            // An encrypted repository made before; the helper keeps a repository that exists.
            DedupEngine::RepositoryAgent(orvik::Path(_repository.path()))
                .create(DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(true), orvik::AgentRepoType::Device,
                        orvik::AuthInfo::Krt, std::nullopt);
            keys->setPlainKey(std::string(32, 'k'));
        }
        _helper =
            StreamHelperHolder::instance().acquire(kAccount, kStreamToken, "bench-private-key", "bench-device-token");
        bool created = false;
        _helper->prepareRepository(_repository.path(), created);
        _helper->createStream(keys, server.caCertificate());
        if (!_helper->waitStreamInit(1000, -1)) {
            throw std::runtime_error("the stream did not initialise");
        }
        _worker = childNamed("PalisorProxy");
        // After the stream: it found its server through the same service address.
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "bench-access-token");
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(_rest.caFile());
        const std::string rest = "127.0.0.1:" + std::to_string(_rest.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0), ServiceUrls{rest, rest, rest});
        for (const char* route : {"/agent-backup/v1/device/0/progress", "/agent-backup/v2/agent/device-spec"}) {
            _rest.setStanding("POST", route, Rest::json(Json::Value(Json::objectValue)));
        }
        _rest.setStanding("PATCH", "/agent-backup/v1/agent/target-object", Rest::json(Json::Value(Json::objectValue)));
    }
    ~StreamTarget()
    {
        _helper.reset();
        StreamHelperHolder::instance().reset();
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
        BackupDataManager::getInstance().reset();
        SystemDB::deinitialize();
    }
    StreamTarget(const StreamTarget&) = delete;
    StreamTarget& operator=(const StreamTarget&) = delete;

    pid_t worker() const { return _worker; }

    // Image D(abc) of `length`, a full backup from its start, with these intervals (none when a test stage feeds
    // the records), into `context`.
    static void startRun(BackupContext& context, uint64_t length, std::vector<DiskInterval> intervals = {})
    {
        SnapshotInfo snapshot;
        snapshot.main_account_id = kAccount;
        snapshot.device_identifier = "dev-1";
        snapshot.data_uuid = "data-9";
        snapshot.base_images["D(abc).img"].full_backup = true;
        DiskImage disk;
        disk.image_name = "D(abc).img";
        disk.need_upload = true;
        disk.disk_number = -1;
        disk.size = length;
        disk.intervals = std::move(intervals);
        snapshot.disk_images = {disk};
        ImageLengthInfo spec;
        spec.image_name = "1234/dev-1/data-9/D(abc).img";
        spec.length = length;
        snapshot.device_spec.images = {spec};
        int64_t id = 0;
        if (SystemDB::addSnapshot(snapshot, id) != 0) {
            throw std::runtime_error("cannot store the snapshot");
        }
        snapshot.id = static_cast<uint64_t>(id);
        BackupRestoreEvent event;
        event.id = 1;
        event.event_type = EVENT_TYPE_BACKUP;
        event.snapshot_id = id;
        event.running_task_id = kTask;
        event.version_uuid = "ver-1";
        event.result_uuid = "result-1";
        event.dedup_stream_token = kStreamToken;
        event.checkpoint_period = 2147483647;
        ResumeInfo resume;
        resume.running_task_id = kTask;
        resume.image_info_map[kImage] = ResumeImageInfo();
        resume.content["image_infos"] = Json::Value(Json::objectValue);
        SystemDB::removeResumeInfo(kTask);
        if (context.setSnapshotInfo(snapshot, false) != 0 || context.setEvent(event, false) != 0 ||
            SystemDB::addResumeInfo(resume) != 0 || !context.loadResumeInfo(kTask)) {
            throw std::runtime_error("cannot set up the backup context");
        }
    }

private:
    using Rest = palisor::testing::LoopbackManagementRest;

    palisor::testing::TempDir _dir;
    palisor::testing::TempDir _workspace{"/var/tmp"};
    palisor::testing::TempDir _repository{"/var/tmp"};
    const palisor::testing::ScopedEnv _workspaceEnv;
    const palisor::testing::ScopedEnv _nginxPort;
    const palisor::testing::ScopedEnv _dedupAddress;
    std::shared_ptr<Helper::Stream> _helper;
    pid_t _worker = -1;
    Rest _rest;
};

// Wall and CPU time of one pipeline run: the first stage's, the align and upload stages' threads, the rest of this
// process (the agent library's client threads, the manager), the worker and the server.
struct RunFigures {
    double seconds = 0;
    double firstStageCpu = 0;
    double alignCpu = 0;
    double uploadCpu = 0;
    double restCpu = 0;
    double workerCpu = 0;
    double serverCpu = 0;
    // The worker's threads by name.
    std::map<std::string, uint64_t> workerTicks;
    std::string status;

    // Counters per GB of `sourceBytes`, the image's length.
    void report(benchmark::State& state, const char* firstStage, uint64_t sourceBytes) const
    {
        const double gigabytes = static_cast<double>(sourceBytes) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["wall_s"] = seconds;
        state.counters["MB/s"] = static_cast<double>(sourceBytes) / 1e6 / seconds;
        state.counters[std::string("cpu_s/GB_") + firstStage] = firstStageCpu / gigabytes;
        state.counters["cpu_s/GB_align"] = alignCpu / gigabytes;
        state.counters["cpu_s/GB_upload"] = uploadCpu / gigabytes;
        state.counters["cpu_s/GB_client_rest"] = restCpu / gigabytes;
        state.counters["cpu_s/GB_PalisorProxy"] = workerCpu / gigabytes;
        state.counters["cpu_s/GB_server"] = serverCpu / gigabytes;
        const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
        for (const auto& [name, ticks] : workerTicks) {
            if (ticks != 0) {
                state.counters["cpu_s/GB_PalisorProxy_" + name] =
                    static_cast<double>(ticks) / ticksPerSecond / gigabytes;
            }
        }
    }
};

// Runs `first` and the real align and upload stages to their end as the pipeline run job does, with at most 50
// records in flight.
template <typename First>
RunFigures runPipeline(BackupContext& context, Timed<First>& first, pid_t worker, pid_t server)
{
    RunFigures figures;
    Timed<BackupAlignWorker> align(&context);
    Timed<BackupUploadWorker> upload(&context);
    const double processBefore = processCpuSeconds(::getpid());
    const double workerBefore = processCpuSeconds(worker);
    const double serverBefore = processCpuSeconds(server);
    const std::map<std::string, uint64_t> workerTicksBefore = agent_bench::cpuTicksByThread(worker);
    const auto start = std::chrono::steady_clock::now();
    {
        PipelineManager manager;
        manager.addWorker(&first);
        manager.addWorker(&align);
        manager.addWorker(&upload);
        manager.setMaxProcessingObjects(50);
        manager.process();
        while (!manager.isFinished()) {
            if (upload.isThreadFinished()) {
                manager.stop();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.workerCpu = processCpuSeconds(worker) - workerBefore;
    figures.workerTicks = agent_bench::ticksGained(workerTicksBefore, agent_bench::cpuTicksByThread(worker));
    figures.serverCpu = processCpuSeconds(server) - serverBefore;
    figures.firstStageCpu = first.cpuSeconds;
    figures.alignCpu = align.cpuSeconds;
    figures.uploadCpu = upload.cpuSeconds;
    figures.restCpu =
        processCpuSeconds(::getpid()) - processBefore - first.cpuSeconds - align.cpuSeconds - upload.cpuSeconds;
    figures.status = context.getPipelineStatus();
    return figures;
}

} // namespace pipeline_bench
