// The appliance of a stream helper test: the stateful loopback backup server over TLS with a CA made at test time,
// the API service's address pointing at it, the stores the login reads, a private socket directory for the worker
// the agent library starts and a working space for its log; and the restorer that reads a stored file back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/stream.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/server_beside_management.h"
#include "palisor/testing/server_destination.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/stored_buckets.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/test_certificates.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "zelmdedup-agent/restore/restorer.h"
#include "zelmdedup-agent/restore/stream.h"
#include "zelmdedup-agent/worker/socket_dir.h"

namespace service_test {

inline constexpr uint64_t MiB = 1024 * 1024;
inline constexpr const char* Account = "1234";
inline constexpr const char* StreamToken = "stream-token-secret-81";
inline constexpr const char* PrivateKey = "private-key-secret-82";
inline constexpr const char* DeviceToken = "device-token-secret-83";

inline std::string patterned(uint64_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// The appliance of one test: its backup server over TLS, the API service's address pointing at it, the stores
// the login reads, a private socket directory for the worker and a working space for its log.
class Appliance {
public:
    // The backup server listens on `serverHost`, a loopback address, at `port` when given.
    explicit Appliance(const std::string& serverHost = "127.0.0.1", int port = 0)
        : _authority("appliance CA"), _serverCertificate(_authority.issueServerCertificate({"agent-backup"})),
          _server(palisor::testing::LoopbackBackupServer::Tls{_serverCertificate.certificatePem,
                                                              _serverCertificate.privateKeyPem},
                  serverHost, port),
          _serverHost(serverHost), _service(_server), _workspaceEnv("VYRE_WORKING_SPACE", _workspace.path()),
          _nginxPort("DEFAULT_NGINX_PORT", std::nullopt), _dedupAddress("DEDUP_SERVER_ADDRESS", std::nullopt)
    {
        ::mkdir((_workspace / "log").c_str(), 0755);
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        const std::string address = serverHost + ":" + std::to_string(_server.port());
        Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address, address, address});
    }
    ~Appliance()
    {
        Vyre::ApiService::instance().setServiceUrls(ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
    }

    const std::string& certificate() const { return _authority.certificatePem(); }
    palisor::testing::LoopbackBackupServer& server() { return _server; }
    palisor::testing::StatefulBackupService& service() { return _service; }

    // The file as a restore stream of the server reads it back.
    std::string restored(const std::string& path, const std::vector<uint64_t>& sequenceIds)
    {
        const auto stored = _service.file(path);
        EXPECT_TRUE(stored);
        if (!stored) {
            return "";
        }
        palisor::testing::copyBucketsFromDataChannel(*stored, _server.dataChannel(), sequenceIds, _pool.path());
        _service.serveBucketsFrom(_pool.path());
        const orvik::AuthInfo login = palisor::testing::serverDestination(
            orvik::AuthInfo::Krt, _serverHost, _server.port(), "0", "", DeviceToken, certificate());
        const auto stream =
            DedupAgent::Restore::createAndInitStream(login, {"pw", "tlk"}, std::nullopt, std::nullopt, std::nullopt);
        std::string bytes;
        std::mutex lock;
        DedupAgent::Restore::Restorer restorer(
            stream, orvik::Path(path),
            [&](const DedupAgent::Restore::ReadResult& result) {
                if (result.type != DedupAgent::Restore::ReadResult::Type::Data) {
                    return; // zeros, as the bytes start
                }
                std::lock_guard guard(lock);
                EXPECT_LE(result.offset + result.len, bytes.size());
                bytes.replace(result.offset, result.len, result.data, result.len);
            },
            nullptr, nullptr);
        bytes.assign(restorer.getFileSize(), '\0');
        restorer.restore();
        return bytes;
    }

private:
    palisor::testing::TestCertificateAuthority _authority;
    palisor::testing::TestCertificateAuthority::ServerCertificate _serverCertificate;
    palisor::testing::LoopbackBackupServer _server;
    const std::string _serverHost;
    palisor::testing::StatefulBackupService _service;
    palisor::testing::TempDir _workspace;
    palisor::testing::TempDir _pool;
    const palisor::testing::ScopedEnv _workspaceEnv;
    const palisor::testing::ScopedEnv _nginxPort;
    const palisor::testing::ScopedEnv _dedupAddress;
};

// Runs `body` with the worker's socket folder private to it.
inline void withPrivateSocketDir(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({DedupAgent::Worker::SZ_SOCKET_DIR}, [&] {
        ASSERT_EQ(::chmod(DedupAgent::Worker::SZ_SOCKET_DIR, 0700), 0);
        body();
    });
}

inline void inAppliance(const std::function<void(Appliance&)>& body, const std::string& serverHost = "127.0.0.1")
{
    withPrivateSocketDir([&] {
        Appliance appliance(serverHost);
        body(appliance);
    });
}

// inAppliance with its management service on 127.0.0.1 at the backup server's port, which then listens on
// `serverHost`, another loopback address.
inline void
inApplianceBesideItsManagement(const std::function<void(Appliance&, palisor::testing::LoopbackManagementRest&)>& body,
                               const std::string& serverHost)
{
    withPrivateSocketDir([&] {
        const auto servers = palisor::testing::serverBesideManagement(
            [&](int port) { return std::make_unique<Appliance>(serverHost, port); });
        body(*servers.server, *servers.management);
    });
}

inline std::unique_ptr<Helper::Stream> newHelper()
{
    return Helper::createStreamHelper(Account, StreamToken, PrivateKey, DeviceToken);
}

} // namespace service_test
