// Round trips of an empty unary call on loopback: through the whole client stack (header,
// retry decorator, call-info interceptor, status check) and through a bare stub, so that the
// stack's own cost shows as the difference.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backup_service.grpc.pb.h"
#include "grpc/health_api.h"
#include "health.pb.h"
#include "orvik/authinfo.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/server_destination.h"

namespace {

namespace Health = DedupEngine::Grpc::Backup::Health;
constexpr const char* CheckConnectionMethod = "/DedupEngine.Grpc.BackupService.V1.BackupHealth/CheckConnection";

palisor::testing::LoopbackBackupServer& server()
{
    static palisor::testing::LoopbackBackupServer& instance = []() -> palisor::testing::LoopbackBackupServer& {
        static palisor::testing::LoopbackBackupServer started;
        started.setStanding(CheckConnectionMethod,
                            palisor::testing::Outcome::reply(Health::CheckConnection::Response()));
        return started;
    }();
    return instance;
}

orvik::AuthInfo loopbackAuth()
{
    return palisor::testing::serverDestination(orvik::AuthInfo::Krt, "127.0.0.1", server().port(), "bench-account",
                                               "token", "cred-token");
}

void BM_CheckConnectionBareStub(benchmark::State& state)
{
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupHealth::NewStub(
        grpc::CreateChannel(server().address(), grpc::InsecureChannelCredentials()));
    for (auto _ : state) {
        grpc::ClientContext context;
        Health::CheckConnection::Response response;
        const grpc::Status status = stub->CheckConnection(&context, Health::CheckConnection::Request(), &response);
        if (!status.ok()) {
            state.SkipWithError(status.error_message().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckConnectionBareStub)->UseRealTime();

void BM_CheckConnectionClientStack(benchmark::State& state)
{
    DedupEngine::Grpc::HealthApi health(loopbackAuth());
    for (auto _ : state) {
        health.checkConnection();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckConnectionClientStack)->UseRealTime();

} // namespace
