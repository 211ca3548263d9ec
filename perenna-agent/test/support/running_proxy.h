// A real PalisorProxy child serving streams of a fresh agent repository, inside a private socket
// directory, and the control requests a stream sends it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent_repository.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "proxy_process.h"
#include "zelmdedup-agent/backup/statistic.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace agent_test {

inline const std::string StreamPrefix = std::string(DedupAgent::Worker::SZ_SOCKET_DIR) + "/vyre_bkp_worker.sock";

template <class Resp, class Req>
Resp ask(DedupAgent::Worker::Client& client, DedupAgent::Worker::Command cmd, const Req& request = Req())
{
    Resp response;
    DedupAgent::Worker::ResponseCmd::Notify notify;
    client.send(cmd, request, response, notify);
    return response;
}

// The socket path of a new stream session of the worker.
inline std::string createSession(DedupAgent::Worker::Client& control)
{
    using namespace DedupAgent::Worker;
    const auto created =
        ask<ResponseCmd::CreateBackupSession, RequestCmd::CreateBackupSession>(control, CMD_CREATE_BACKUP_SESSION);
    DedupAgent::Backup::check_err_after_response(created.err, "");
    return created.sockPath;
}

// A worker of a fresh agent repository, started as a stream starts one, up to its published status.
// A copy worker serves the copy repository at `copyRoot`, laid out as the copy service lays one out
// when it is not there yet.
struct RunningProxy {
    // `beforeStart` sees the repository's root once it is made, before the worker starts.
    explicit RunningProxy(bool multiStream, bool encrypted = false, const std::string& copyRoot = "",
                          const std::function<void(const std::string& root)>& beforeStart = {})
        : root(copyRoot.empty() ? repo.path() : copyRoot),
          controlPath(
              orvik::ScopedTempFile(
                  orvik::Path(std::string(DedupAgent::Worker::SZ_SOCKET_DIR) + "/vyre_bkp_worker-control.sock"), true)
                  .preserve()
                  .str()),
          process(arguments(multiStream, encrypted, !copyRoot.empty(), beforeStart))
    {
        EXPECT_TRUE(palisor::testing::eventually(
            [&] {
                try {
                    return DedupAgent::Worker::WorkerLock::getStatus(root).first.pid == process.pid();
                } catch (const orvik::exception::FileNotExist&) {
                    return false;
                }
            },
            std::chrono::seconds(30)));
    }

    std::vector<std::string> arguments(bool multiStream, bool encrypted, bool copy,
                                       const std::function<void(const std::string& root)>& beforeStart)
    {
        if (copy) {
            DedupAgent::Copy::ensureCopyRepository(
                orvik::Path(root), DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(encrypted),
                orvik::AuthInfo::Krt);
        } else {
            createAgentRepository(root, encrypted);
        }
        if (beforeStart) {
            beforeStart(root);
        }
        const std::string mode = std::to_string(
            static_cast<int>(copy ? DedupAgent::BackupFileMode::Copy : DedupAgent::BackupFileMode::Normal));
        std::vector<std::string> words{"-o", StreamPrefix, "-c", controlPath, "-r", root, "-m", mode, "-d", "3"};
        if (multiStream) {
            words.push_back("-s");
        }
        return words;
    }

    palisor::testing::TempDir repo;
    // The repository served: `repo` unless a copy root was given.
    const std::string root;
    const std::string controlPath;
    ProxyProcess process;
};

inline void inSocketNamespace(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({DedupAgent::Worker::SZ_SOCKET_DIR}, [&] {
        ASSERT_EQ(::chmod(DedupAgent::Worker::SZ_SOCKET_DIR, 0700), 0);
        DedupAgent::Worker::prepareSocketDir();
        body();
    });
}

} // namespace agent_test
