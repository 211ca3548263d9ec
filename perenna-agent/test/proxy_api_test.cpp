// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "support/agent_destination.h"
#include "support/rpc_cases.h"
#include "vyre_repo.pb.h"
#include "zelmdedup-agent/grpc/proxy_api.h"

namespace {

namespace VyreRepo = DedupEngine::Grpc::ServiceProxy::VyreRepo;
using agent_test::Done;
using DedupAgent::Grpc::ProxyApi;
using palisor::testing::Outcome;

// Builds the full gRPC method path by which the loopback server tells calls apart, so
// "CreateTarget" becomes "/DedupEngine.Grpc.ProxyService.V1.ProxyRepo/CreateTarget". The service
// in the path is ProxyRepo, although the message types live under VyreRepo.
std::string proxyMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.ProxyService.V1.ProxyRepo/" + rpc;
}

// Each case pairs one client call with the outcome the server is to give and the result the caller
// should see. All cases share one client and one server, so the metadata can be checked for the
// whole run at the end.
TEST(ProxyApi, EachCallSendsAnEmptyRequestAndCarriesTheTargetAsMetadata)
{
    palisor::testing::LoopbackBackupServer server;
    // Without retries a refused call fails at once instead of being sent again.
    ProxyApi api(agent_test::krtDestination(server.port()), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    // Set once on the client before the first call; the individual calls pass no target
    // themselves.
    api.setTargetInfo(orvik::TargetInfo{"volume", "disk-9"});

    const std::vector<agent_test::RpcCase> cases = {
        {"createVyreAccount: none of the optional fields", proxyMethod("CreateVyreAccount"),
         Outcome::reply(VyreRepo::CreateVyreAccount::Response()),
         [&] {
             api.createVyreAccount();
             return Done;
         },
         "", Done},
        {"createTarget: no target_info at all", proxyMethod("CreateTarget"),
         Outcome::reply(VyreRepo::CreateTarget::Response()),
         [&] {
             api.createTarget();
             return Done;
         },
         "", Done},
        {"deleteVyreAccount", proxyMethod("DeleteVyreAccount"), Outcome::reply(VyreRepo::DeleteVyreAccount::Response()),
         [&] {
             api.deleteVyreAccount();
             return Done;
         },
         "", Done},
        {"a refused call reaches the caller", proxyMethod("DeleteVyreAccount"),
         Outcome::status(grpc::StatusCode::NOT_FOUND, "no account"),
         [&] {
             // Same method as the case before, but the server answers NOT_FOUND, which must
             // surface as the matching exception type.
             api.deleteVyreAccount();
             return Done;
         },
         "", "throws orvik::exception::server::GrpcNotFound"},
    };
    agent_test::runRpcCases(server, cases);
    // Includes the refused call, since metadata travels with the request whatever the answer is.
    for (const auto& call : server.calls()) {
        EXPECT_EQ(call.metadataValue("x_target_type"), "volume");
        EXPECT_EQ(call.metadataValue("x_target_id"), "disk-9");
        EXPECT_EQ(call.metadataValue("account"), agent_test::Account);
    }
}

TEST(ProxyApi, ALocalDestinationIsDialledAtItsOwnAddress)
{
    palisor::testing::LoopbackBackupServer server;
    // Registered before the client calls, so that an answer is ready when the request arrives.
    server.setStanding(proxyMethod("CreateTarget"), Outcome::reply(VyreRepo::CreateTarget::Response()));
    const orvik::AuthCredential credential(agent_test::AgentCredential, "", "", "", "", "", std::nullopt, {}, "",
                                           orvik::AuthCredential::CRED_TOKEN);
    orvik::AuthInfo::DestinationInfo info;
    info.type = orvik::AuthInfo::Local;
    info.address = "127.0.0.1";
    // The port is known only once the server runs, and the destination takes it as text.
    info.grpcPort = std::to_string(server.port());
    const ProxyApi api(orvik::AuthInfo(agent_test::Account, "", credential, info),
                       orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));

    api.createTarget();
    // A call recorded by this server proves that the client dialled the address and port given
    // above.
    EXPECT_EQ(server.callsOf(proxyMethod("CreateTarget")).size(), 1u);
}

TEST(ProxyApi, RefusesADestinationWithoutAccount)
{
    // The constructor itself throws, so no server is started and no call is made.
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { ProxyApi(agent_test::krtDestination(1, agent_test::StreamToken, ""), nullptr); }, "accountId empty");
}

} // namespace
