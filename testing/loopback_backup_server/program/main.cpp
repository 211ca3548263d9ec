// The stateful loopback backup server as a program of its own, so that a benchmark's process holds
// only the client. Prints "port <n>" once it listens and serves until its standard input closes.
//   loopback-backup-server [--benchmark] [--account <id>] [--buckets <pool>]
// --benchmark: calls are not kept and uploads are counted and dropped.
// --account: GetActiveAccount answers this account (a Local destination asks for it).
// --buckets: reads answer the chunks stored in the bucket files under this pool.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "repo.pb.h"

int main(int argc, char** argv)
{
    bool benchmark = false;
    std::string account;
    std::string buckets;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--benchmark") == 0) {
            benchmark = true;
        } else if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc) {
            account = argv[++i];
        } else if (std::strcmp(argv[i], "--buckets") == 0 && i + 1 < argc) {
            buckets = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--benchmark] [--account <id>] [--buckets <pool>]\n", argv[0]);
            return 2;
        }
    }
    palisor::testing::LoopbackBackupServer server;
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
