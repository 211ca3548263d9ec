// A repository served by the real PalisorProxy against the stateful loopback backup server: a
// private socket directory, a working space with its log directory, the repository, the server.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "agent_destination.h"
#include "agent_repository.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-agent/worker/worker.h"
#include "zelmdedup-agent/worker/worker_locker.h"

namespace agent_test {

struct WorkerRepository {
    std::string root;
    palisor::testing::LoopbackBackupServer& server;
    palisor::testing::StatefulBackupService& service;
    // The working space's log directory: the worker's log and the changed-block log.
    std::string logDir;

    orvik::AuthInfo destination() const { return krtDestination(server.port()); }
};

// The server's settings and the repository's deduplication source when given.
inline void inWorkerRepository(bool encrypted, const std::function<void(WorkerRepository&)>& body,
                               const palisor::testing::StatefulBackupService::Settings& settings = {},
                               DedupEngine::DedupSource source = DedupEngine::DedupSource::Server)
{
    palisor::testing::runInPrivateMounts({DedupAgent::Worker::SZ_SOCKET_DIR}, [&] {
        ASSERT_EQ(::chmod(DedupAgent::Worker::SZ_SOCKET_DIR, 0700), 0);
        const palisor::testing::TempDir workspace;
        ASSERT_EQ(::mkdir((workspace / "log").c_str(), 0755), 0);
        const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace.path());
        const palisor::testing::TempDir repo;
        // Only a repository of a destination that deduplicates on the agent has the local cache files.
        createAgentRepository(repo.path(), encrypted, source,
                              source == DedupEngine::DedupSource::Agent ? orvik::AuthInfo::VyreBackup
                                                                        : orvik::AuthInfo::Krt);
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service(server, settings);
        WorkerRepository repository{repo.path(), server, service, workspace / "log"};
        body(repository);
    });
}

inline bool workerEnded(pid_t pid)
{
    DedupAgent::Worker::WorkerLock::Info info;
    info.pid = pid;
    info.cmd = DedupAgent::WORKER_BIN_NAME;
    return palisor::testing::eventually([&] { return !info.isAlive(); }, std::chrono::seconds(30));
}

// While alive the worker is stopped: it answers nothing.
class StoppedWorker {
public:
    explicit StoppedWorker(pid_t pid) : _pid(pid)
    {
        ::kill(_pid, SIGSTOP);
        // Stopped once its state says so, not when the signal was sent.
        EXPECT_TRUE(palisor::testing::eventually([&] {
            const std::string stat = palisor::testing::readFile("/proc/" + std::to_string(_pid) + "/stat");
            const size_t end = stat.rfind(')');
            return end != std::string::npos && stat.compare(end + 2, 1, "T") == 0;
        }));
    }
    ~StoppedWorker() { ::kill(_pid, SIGCONT); }
    StoppedWorker(const StoppedWorker&) = delete;
    StoppedWorker& operator=(const StoppedWorker&) = delete;

private:
    pid_t _pid;
};

} // namespace agent_test
