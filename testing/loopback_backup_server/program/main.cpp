// The stateful loopback backup server as a program of its own, so that a benchmark's process holds
// only the client. Prints "port <n>" once it listens and serves until its standard input closes.
//   loopback-backup-server [--benchmark] [--account <id>] [--buckets <pool>] [--tls <certificate> <key>]
// --benchmark: calls are not kept and uploads are counted and dropped.
// --account: GetActiveAccount answers this account (a Local destination asks for it).
// --buckets: reads answer the chunks stored in the bucket files under this pool.
// --tls: serves TLS with the PEM certificate and private key in these files (a client that holds a certificate
// speaks nothing else).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "repo.pb.h"

namespace {

std::optional<std::string> readFile(const char* path)
{
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    bool benchmark = false;
    std::string account;
    std::string buckets;
    std::optional<palisor::testing::LoopbackBackupServer::Tls> tls;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--benchmark") == 0) {
            benchmark = true;
        } else if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc) {
            account = argv[++i];
        } else if (std::strcmp(argv[i], "--buckets") == 0 && i + 1 < argc) {
            buckets = argv[++i];
        } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            const std::optional<std::string> certificate = readFile(argv[++i]);
            const std::optional<std::string> key = readFile(argv[++i]);
            if (!certificate || !key) {
                std::fprintf(stderr, "cannot read %s or %s\n", argv[i - 1], argv[i]);
                return 2;
            }
            tls = palisor::testing::LoopbackBackupServer::Tls{*certificate, *key};
        } else {
            std::fprintf(stderr,
                         "usage: %s [--benchmark] [--account <id>] [--buckets <pool>] [--tls <certificate> <key>]\n",
                         argv[0]);
            return 2;
        }
    }
    if (benchmark) {
        palisor::testing::keepFreedMemoryForBenchmarks();
    }
    palisor::testing::LoopbackBackupServer server(tls);
    palisor::testing::StatefulBackupService service(server);
    if (benchmark) {
        server.enterBenchmarkMode();
    }
    if (!buckets.empty()) {
        service.serveBucketsFrom(buckets);
    }
    if (!account.empty()) {
        DedupEngine::Grpc::Backup::Repo::GetActiveAccount::Response active;
        active.set_account_id(account);
        server.setStanding("/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetActiveAccount",
                           palisor::testing::Outcome::reply(active));
    }
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
