#include <gtest/gtest.h>

#include <functional>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/transfer_agent/restclient/credential_rule.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "orvik/utility"
#include "palisor/testing/cloud_account.h"
#include "palisor/testing/connect_proxy.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "restful/repo_restful_client.h"
#include "support/captured_core_log.h"
#include "transfer_agent/vyre_backup_agent.h"
#include "transfer_agent/vyre_service_retry_decorator.h"
#include "vyre-crypto-utils/request_signing.h"

namespace {

using orvik::AuthCredential;
using palisor::testing::LoopbackCloudServices;
using palisor::testing::ScopedEnv;
using Service = LoopbackCloudServices::Service;
using Signature = LoopbackCloudServices::Signature;

std::string base64(const std::string& bytes)
{
    return orvik::toBase64(bytes, orvik::Base64Mode::STANDARD);
}

class CloudServiceClientsTest : public ::testing::Test {
protected:
    CloudServiceClientsTest() { cloud.setAccountPublicKey(keys.second); }

    void answer(Service service, const std::string& method, const std::string& route, const std::string& json)
    {
        cloud.setStanding(service, method, route,
                          json.empty()
                              ? LoopbackCloudServices::text(200, "")
                              : LoopbackCloudServices::Answer{200, json, {{"Content-Type", "application/json"}}});
    }

    LoopbackCloudServices cloud;
    std::pair<std::string, std::string> keys = VyreZelmora::Crypto::GenerateRSAKey();
    orvik::AuthInfo auth = palisor::testing::cloudAccount(AuthCredential::NORMAL_SSOID, keys.first);
    palisor::testing::TempDir workingSpace;
    ScopedEnv noConfig{"VYRE_WORKING_SPACE", workingSpace.path()};
    ScopedEnv keyUrl{"VYRE_KEY_SERVICE_URL", cloud.baseUrl(Service::Key)};
    ScopedEnv backupUrl{"VYRE_BACKUP_SERVICE_URL", cloud.http2BaseUrl(Service::Backup)};
    ScopedEnv restoreUrl{"VYRE_RESTORE_SERVICE_URL", cloud.http2BaseUrl(Service::Restore)};
    ScopedEnv quotaUrl{"VYREQUOTA_URL", cloud.baseUrl(Service::Quota)};
    ScopedEnv quotaUser{"VYREQUOTA_USER", "quser"};
    ScopedEnv quotaPassword{"VYREQUOTA_PASSWD", "qpass"};
    ScopedEnv quotaProduct{"VYREQUOTA_PRODUCT", std::nullopt};
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

TEST_F(CloudServiceClientsTest, EachCallSendsItsRouteQueryHeadersAndBody)
{
    const orvik::TargetInfo target{"T", "N"};
    orvik::VyreBackupAgent agent(auth);
    const std::string aesKey = base64(std::string(12, 'n')) + "@" + base64("aes");
    const std::string privateKey = base64(std::string(12, 'm')) + "@" + base64("priv");
    struct Case {
        const char* name;
        Service service;
        std::string method;
        std::string route;
        std::string answer;
        std::function<void()> call;
        std::string query;
        std::map<std::string, std::string> headers;
        std::string body;
        Signature signature = Signature::Verified;
    } cases[] = {
        {"CreateTask",
         Service::Backup,
         "POST",
         "/perennial-proxy/backup/internal/v1/task",
         R"({"job_id":7})",
         [&] { EXPECT_EQ(orvik::VyreBackupAgent::CreateTask(auth, "backup", target, "ident", false, 60), 7u); },
         "",
         {{"x-target-type", "T"}, {"x-target-id", "N"}, {"content-type", "application/json"}, {"account", "acct-1"}},
         R"({"action":"backup","begin_callback":{"method":"GET","url":"http://127.0.0.1:9900/perennial/backup/internal/version"},)"
         R"("identifier":"ident","target_id":"N","target_type":"T","timeout":60,"update_quota":"false"})"},
        {"GetDedupToken",
         Service::Backup,
         "GET",
         "/perennial-proxy/backup/internal/v1/task/token",
         "{}",
         [&] { EXPECT_EQ(orvik::VyreBackupAgent::GetDedupToken(auth, target, 7), ""); },
         "?job_id=7",
         {{"x-target-type", "T"}, {"cookie", "id=sso-1"}, {"account", "acct-1"}},
         ""},
        {"ListTarget",
         Service::Backup,
         "GET",
         "/perennial/backup/internal/v1/storage/target",
         R"([{"container_name":"c","id":1,"project_id":"p","used_bytes":5},{"id":"2"}])",
         [&] {
             const auto targets = orvik::VyreBackupAgent::ListTarget(auth);
             ASSERT_EQ(targets.size(), 2u);
             EXPECT_EQ(targets.front().id, "1");
             EXPECT_EQ(targets.front().usedBytes, 5u);
             EXPECT_EQ(targets.back().id, "2");
         },
         "",
         {{"account", "acct-1"}},
         "",
         Signature::Absent},
        {"getSwiftInfo",
         Service::Backup,
         "GET",
         "/perennial/backup/v1/storage/token",
         R"({"storage_url":"https://swift","container":"c","token":"t"})",
         [&] {
             const auto swift = orvik::getSwiftInfo(auth, orvik::DedupResourceContext("acct-1", 9));
             EXPECT_EQ(swift.url, "https://swift");
             EXPECT_EQ(swift.repoRoot.str(), "acct-1");
         },
         "",
         {{"x-server-repository-id", "9"}, {"cookie", "id=sso-1"}},
         "",
         Signature::Verified},
        {"createTarget",
         Service::Backup,
         "POST",
         "/perennial/proxy/internal/v1/repo/target",
         R"({"server_repo_id":5})",
         [&] { EXPECT_EQ(agent.createTarget(target), 5u); },
         "",
         {{"x-target-id", "N"}},
         ""},
        {"createAccount",
         Service::Backup,
         "POST",
         "/perennial/proxy/internal/v1/account",
         "",
         [&] { agent.createAccount(orvik::vyre::ServiceInfo("acct-1", "p", "c", "https://swift")); },
         "",
         {{"account", "acct-1"}},
         R"({"cluster":"https://swift","container_name":"c","project_id":"p"})"},
        {"deleteAccount",
         Service::Backup,
         "DELETE",
         "/perennial/proxy/internal/v1/account",
         "",
         [&] { agent.deleteAccount(); },
         "",
         {{"account", "acct-1"}},
         ""},
        {"prepareVyreMigration",
         Service::Backup,
         "POST",
         "/perennial-proxy/backup/internal/v1/repo/migrate",
         "",
         [&] { agent.prepareVyreMigration(); },
         "",
         {},
         ""},
        {"resumeTask",
         Service::Backup,
         "POST",
         "/perennial/backup/v1/task/resume",
         R"({"job_id":11})",
         [&] { EXPECT_EQ(agent.resumeTask(), 11u); },
         "",
         {{"zelm-createfile-token", "tok-1"}},
         "null"},
        {"checkAgentCapabilities",
         Service::Backup,
         "POST",
         "/perennial-proxy/backup/v1/task/capabilities",
         "",
         [&] {
             agent.checkAgentCapabilities({{"a1", "a2"}, {}});
         },
         "",
         {},
         R"({"capabilities_check_info":{"agent_capabilities":["a1","a2"],"required_server_capabilities":[]}})"},
        {"statFile",
         Service::Backup,
         "POST",
         "/perennial-proxy/backup/internal/v1/task/stat",
         R"([{"path":"a/b","file_size":3,"status":2},{"path":"c"}])",
         [&] {
             const auto states = agent.statFile({orvik::Path("a/b"), orvik::Path("c")});
             ASSERT_EQ(states.size(), 2u);
             EXPECT_EQ(states.front().fileSize, 3u);
             EXPECT_EQ(states.front().status, orvik::StatFileStatus::Complete);
             EXPECT_EQ(states.back().status, orvik::StatFileStatus::Initialized);
         },
         "",
         {},
         R"({"file_paths":["a/b","c"]})"},
        {"statRefFile",
         Service::Backup,
         "GET",
         "/perennial/backup/internal/v1/task/file/ref",
         R"({"path":"x y","deleted":true,"status":1})",
         [&] {
             const auto state = agent.statRefFile(orvik::Path("x y"));
             EXPECT_TRUE(state.deleted);
             EXPECT_EQ(state.status, orvik::StatFileStatus::Written);
         },
         "?file_path=x%20y",
         {},
         ""},
        {"DeleteTargetV1",
         Service::Backup,
         "DELETE",
         "/perennial-proxy/backup/internal/v1/repo/target",
         "",
         [&] { orvik::RepoRestfulClient::DeleteTargetV1(auth, "5"); },
         "?target_ids=5",
         {{"account", "acct-1"}},
         ""},
        {"DeleteCopyTarget",
         Service::Backup,
         "DELETE",
         "/perennial-proxy/backup/internal/v2/repo/target",
         "",
         [&] { orvik::RepoRestfulClient::DeleteCopyTarget(auth, "c1", target, "w"); },
         "",
         {},
         R"({"connection_id":"c1","target_type":"T","workload_target_id_pairs":[{"target_id":"N","workload_uid":"w"}]})"},
        {"DeleteBackupTarget",
         Service::Backup,
         "DELETE",
         "/perennial-proxy/backup/internal/v2/repo/target",
         "",
         [&] { orvik::RepoRestfulClient::DeleteBackupTarget(auth, target); },
         "",
         {},
         R"({"target_type":"T","workload_target_id_pairs":[{"target_id":"N","workload_uid":""}]})"},
        {"getAccountEmail",
         Service::Key,
         "GET",
         "/api/v1/accounts",
         R"({"email":"a@b"})",
         [&] { EXPECT_EQ(orvik::VyreServiceAgent::getAccountEmail(auth), "a@b"); },
         "",
         {{"cookie", "id=sso-1"}},
         "",
         Signature::Verified},
        {"preRegisterKey",
         Service::Key,
         "GET",
         "/api/v1/accounts/pre-register",
         R"({"account_verification_text":"a"})",
         [&] {
             EXPECT_EQ(orvik::VyreServiceAgent::preRegisterKey(auth), std::make_pair(std::string("a"), std::string()));
         },
         "",
         {},
         "",
         Signature::Verified},
        {"registerKey",
         Service::Key,
         "POST",
         "/api/v1/accounts/register",
         R"({"id":"r1"})",
         [&] {
             EXPECT_EQ(orvik::VyreServiceAgent::registerKey(auth, {"pem", "pe", "re", "pv", "rv", "sk", "rk"}), "r1");
         },
         "",
         {},
         R"({"account_cipher_text":"pv","account_private_key":"pe","account_public_key":"pem","recovery_cipher_text":"rv",)"
         R"("recovery_key":"rk","recovery_private_key":"re","recovery_public_key":"pem","shared_key":"sk"})",
         Signature::Verified},
        {"preVerify",
         Service::Key,
         "GET",
         "/api/v2/accounts/pre-verify",
         R"({"cipher_text":")" + base64(std::string(16, 'i')) + "@" + base64("cipher") + R"(","salt":"s"})",
         [&] {
             const auto [cipher, iv, salt, iterations] = orvik::VyreServiceAgent::preVerify(auth);
             EXPECT_EQ(cipher, "cipher");
             EXPECT_EQ(iv, std::string(16, 'i'));
             EXPECT_EQ(salt, "s");
             EXPECT_EQ(iterations, 100000u);
         },
         "",
         {},
         "",
         Signature::Verified},
        {"verify",
         Service::Key,
         "POST",
         "/api/v1/accounts/verify",
         R"({"key_set_list":[{"aes_key_id":"k1","account_aes_key":")" + aesKey +
             R"(","rsa_key_id":"r1",)"
             R"("account_private_key":")" +
             privateKey + R"(","public_key":")" + base64("pub") + R"(","created_at":99}]})",
         [&] {
             const auto result = orvik::VyreServiceAgent::verify(auth, "vt");
             ASSERT_EQ(result.encryptSharedKeys.size(), 1u);
             const auto& key = result.encryptSharedKeys.front();
             EXPECT_EQ(key.aesKey, "aes");
             EXPECT_EQ(key.aesNonce, std::string(12, 'n'));
             EXPECT_EQ(key.privateKey, "priv");
             EXPECT_EQ(key.publicKey, "pub");
             EXPECT_EQ(key.createTime, 99);
         },
         "",
         {},
         R"({"verification_text":"vt"})",
         Signature::Verified},
        {"getPublicKey",
         Service::Backup,
         "GET",
         "/perennial/backup/v1/key/publickey",
         "{}",
         [&] { EXPECT_EQ(orvik::VyreServiceAgent::getPublicKey(auth), std::make_pair(uint64_t(0), std::string())); },
         "",
         {{"account", "acct-1"}, {"cookie", "id=sso-1"}},
         ""},
        {"getEncryptPrivateKey",
         Service::Backup,
         "GET",
         "/perennial/backup/v1/key/enc-privatekey",
         R"([{"master_key_id":"m","key_id":4,"key":"k"}])",
         [&] {
             const auto list = orvik::VyreServiceAgent::getEncryptPrivateKey(auth);
             ASSERT_EQ(list.size(), 1u);
             EXPECT_EQ(list.front().privateKeyId, 4u);
             EXPECT_EQ(list.front().masterKeyId, "m");
         },
         "",
         {},
         ""},
        {"setAsymmetricKey",
         Service::Backup,
         "POST",
         "/perennial/backup/v1/key/asymmetric-key",
         "",
         [&] { orvik::VyreServiceAgent::setAsymmetricKey(auth, "pub", "enc", "m1"); },
         "",
         {},
         R"({"enc_private_key":"enc","master_key_id":"m1","public_key_pem":"pub"})"},
        {"getEncryptDataKey",
         Service::Restore,
         "GET",
         "/perennial/restore/v1/stream/enc-datakey",
         R"([{"id":5,"data":")" + base64("old") + R"("},{"id":5,"data":")" + base64("new") + R"("}])",
         [&] {
             const auto dataKeys = orvik::VyreServiceAgent::getEncryptDataKey(auth, {7, 3, 12});
             EXPECT_EQ(dataKeys, (std::map<uint64_t, std::string>{{5, "new"}}));
         },
         "?ids=3&ids=7&ids=12",
         {{"zelm-restorefile-token", "tok-1"}},
         ""},
        {"deleteFile",
         Service::Backup,
         "DELETE",
         "/perennial-proxy/backup/internal/v1/task/file",
         "",
         [&] {
             orvik::VyreServiceAgent::deleteFile(auth, {orvik::Path("a b"), orvik::Path("c&d")}, true);
         },
         "?paths=a%20b&paths=c%26d&update_quota=true",
         {{"account", "acct-1"}},
         ""},
        {"deleteVersion",
         Service::Backup,
         "DELETE",
         "/perennial-proxy/backup/internal/v1/task/version",
         "",
         [&] { orvik::VyreServiceAgent::deleteVersion(auth, {}); },
         "",
         {},
         ""},
        {"deleteVersionV2",
         Service::Backup,
         "DELETE",
         "/perennial-proxy/backup/internal/v2/task/version",
         "",
         [&] { orvik::VyreServiceAgent::deleteVersionV2(auth, {orvik::Path("p")}, 3600, false); },
         "?delay_delete_second=3600&paths=p&update_quota=false",
         {},
         ""},
        {"getCompactSyncList",
         Service::Backup,
         "POST",
         "/perennial/backup/v1/task/compact/sync",
         R"({"file_exists":[true,false,true]})",
         [&] {
             EXPECT_EQ(orvik::VyreServiceAgent::getCompactSyncList(auth, {"a", "b", "c"}),
                       (std::vector<std::string>{"a", "c"}));
         },
         "",
         {{"cookie", "id=sso-1"}},
         R"({"file_paths":["a","b","c"]})"},
        {"updateQuota",
         Service::Quota,
         "PUT",
         "/v1/project/p1/target/t9",
         "",
         [&] { orvik::VyreServiceAgent::updateQuota("p1", "t9", 1048576, 3); },
         "",
         {},
         R"({"used_bytes":1048576})",
         Signature::Absent},
        {"getProject",
         Service::Quota,
         "GET",
         "/v1/project/p1",
         R"({"account_id":"a","id":"p1","product":"q","quota":10,"used_bytes":4,"metadata":{"m":1}})",
         [&] {
             const auto project = orvik::VyreServiceAgent::getProject("p1", 1);
             EXPECT_EQ(project.quota, 10u);
             EXPECT_EQ(project.usedBytes, 4u);
             EXPECT_EQ(project.metadata["m"].asInt(), 1);
         },
         "",
         {},
         "",
         Signature::Absent},
        {"getProjectId",
         Service::Quota,
         "GET",
         "/v1/project",
         R"({"projects":[{"id":"first"},{"id":"second"}]})",
         [&] { EXPECT_EQ(orvik::VyreServiceAgent::getProjectId("acct-1"), "first"); },
         "?account_id=acct-1&product=quillstore",
         {},
         "",
         Signature::Absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.service, c.method, c.route, c.answer);
        const size_t before = cloud.requests().size();
        c.call();
        const auto log = cloud.requests();
        ASSERT_EQ(log.size(), before + 1);
        const auto& sent = log.back();
        EXPECT_EQ(sent.service, c.service);
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.path, c.route);
        EXPECT_EQ(sent.query, c.query);
        for (const auto& [name, value] : c.headers) {
            std::string actual = sent.headers.count(name) ? sent.headers.at(name) : "<absent>";
            if (name == "cookie" && actual.ends_with(";")) {
                actual.pop_back(); // HTTP/2 drops the cookie string's last separator
            }
            EXPECT_EQ(actual, value) << name;
        }
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.signature, c.signature);
        EXPECT_EQ(sent.viaHttpTwo, c.service == Service::Backup || c.service == Service::Restore);
        EXPECT_EQ(sent.headers.at("perennial-retry-count"), "0");
        EXPECT_NE(sent.headers.count("perennial-transaction-id"), 0u);
        EXPECT_EQ(sent.basicAuth.value_or(""), c.service == Service::Quota ? "quser:qpass" : "");
    }
}

TEST_F(CloudServiceClientsTest, ForkedCredentialMovesOnlyTheAuthorisedRoutesUnderScope)
{
    const auto forked = palisor::testing::cloudAccount(AuthCredential::FORKED_SSOID, keys.first);
    answer(Service::Backup, "GET", "/scope/perennial/backup/v1/key/publickey", R"({"key":"k","key_id":2})");
    answer(Service::Backup, "GET", "/scope/perennial-proxy/backup/internal/v1/task/token", R"({"token":"t"})");
    answer(Service::Backup, "DELETE", "/perennial-proxy/backup/internal/v1/task/version", "");
    EXPECT_EQ(orvik::VyreServiceAgent::getPublicKey(forked).second, "k");
    EXPECT_EQ(orvik::VyreBackupAgent::GetDedupToken(forked, {"T", "N"}, 1), "t");
    orvik::VyreServiceAgent::deleteVersion(forked, {orvik::Path("p")});
    for (const auto& sent : cloud.requests()) {
        EXPECT_EQ(sent.signature, Signature::Verified) << sent.path;
    }
}

TEST_F(CloudServiceClientsTest, RetriesCarryTheAttemptAndOneTransactionId)
{
    cloud.failTimes(Service::Quota, "PUT", "/v1/project/p1/target/t9", 4, LoopbackCloudServices::text(503, "busy"));
    EXPECT_THROW(orvik::VyreServiceAgent::updateQuota("p1", "t9", 1, 3), orvik::exception::ServiceUnavailable);
    const auto log = cloud.requestsTo(Service::Quota, "PUT", "/v1/project/p1/target/t9");
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].headers.at("perennial-retry-count"), std::to_string(i));
        EXPECT_EQ(log[i].headers.at("perennial-transaction-id"), log[0].headers.at("perennial-transaction-id"));
    }

    // The token call pauses as long as the service asks, within the cap.
    Json::Value params;
    params["retry_sleep_time"] = 100000;
    cloud.failTimes(Service::Backup, "GET", "/perennial-proxy/backup/internal/v1/task/token", 1,
                    LoopbackCloudServices::errorRecord(429, orvik::exception::ResourceBusy::_ExceptionName, params));
    answer(Service::Backup, "GET", "/perennial-proxy/backup/internal/v1/task/token", R"({"token":"t"})");
    EXPECT_EQ(orvik::VyreBackupAgent::GetDedupToken(auth, {"T", "N"}, 1), "t");
    EXPECT_EQ(sleeps.requested().back(), orvik::MaxServerRetrySleepSeconds * 1000000u);

    cloud.setStanding(
        Service::Backup, "POST", "/perennial-proxy/backup/v1/task/capabilities",
        LoopbackCloudServices::errorRecord(400, orvik::exception::server::APIVersionNotSupport::_ExceptionName));
    orvik::VyreBackupAgent agent(auth);
    EXPECT_NO_THROW(agent.checkAgentCapabilities({}));
}

TEST_F(CloudServiceClientsTest, DataKeysAreAskedForInBoundedBatches)
{
    answer(Service::Restore, "GET", "/perennial/restore/v1/stream/enc-datakey", "[]");
    std::set<uint64_t> ids;
    for (uint64_t id = 1; id <= 2 * orvik::DataKeyIdsPerRequest + 1; ++id) {
        ids.insert(id);
    }
    EXPECT_TRUE(orvik::VyreServiceAgent::getEncryptDataKey(auth, ids).empty());
    const auto log = cloud.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].params.count("ids"), orvik::DataKeyIdsPerRequest);
    EXPECT_EQ(log[2].params.count("ids"), 1u);
    EXPECT_EQ(log[2].params.find("ids")->second, std::to_string(ids.size()));

    EXPECT_TRUE(orvik::VyreServiceAgent::getEncryptDataKey(auth, {}).empty());
    EXPECT_EQ(cloud.requests().back().query, "");
}

TEST_F(CloudServiceClientsTest, QuotaCallsNeedCredentialsFromSettingsAndSafeIds)
{
    {
        ScopedEnv noPassword("VYREQUOTA_PASSWD", std::nullopt);
        palisor::testing::expectError<orvik::exception::InvalidArgument>(
            [] { orvik::VyreServiceAgent::getProject("p1", 1); },
            "quota service credentials are not set: VYREQUOTA_USER[set] VYREQUOTA_PASSWD[unset]");
    }
    for (const char* id : {"a/b", "..", "p?x", "p#x"}) {
        EXPECT_THROW(orvik::VyreServiceAgent::updateQuota(id, "t", 1, 0), orvik::exception::InvalidArgument) << id;
    }
    palisor::testing::expectError<orvik::exception::InvalidArgument>([] { orvik::VyreServiceAgent::getProject("", 1); },
                                                                     "Invalid empty projectId");
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [] { orvik::VyreServiceAgent::listProject("", 1); }, "Invalid empty accountId");
    EXPECT_TRUE(cloud.requests().empty());

    ScopedEnv noUser("VYREQUOTA_USER", "");
    answer(Service::Quota, "GET", "/v1/project/p%20q", "{}");
    EXPECT_TRUE(orvik::VyreServiceAgent::getProject("p q", 1).metadata.isNull());
    EXPECT_FALSE(cloud.requests().back().basicAuth.has_value());
    answer(Service::Quota, "GET", "/v1/project", "{}");
    EXPECT_EQ(orvik::VyreServiceAgent::getProjectId("acct-1"), "");
}

TEST_F(CloudServiceClientsTest, FileStatesWithMembersOfTheWrongTypeAreCorruptAnswers)
{
    const std::string stat = "/perennial-proxy/backup/internal/v1/task/stat";
    const std::string ref = "/perennial/backup/internal/v1/task/file/ref";
    struct Case {
        const std::string& route;
        std::string answer;
        std::string message;
    } cases[] = {
        {stat, R"([{"path":{"a":1}}])", "member [path] is not a string"},
        {stat, R"([{"crtime":"yesterday"}])", "member [crtime] is not a 64-bit integer"},
        {stat, R"([{"mtime":[1]}])", "member [mtime] is not a 64-bit integer"},
        {stat, R"([{"file_size":-1}])", "member [file_size] is not an unsigned 64-bit integer"},
        {stat, R"([{"transfer_size":"3"}])", "member [transfer_size] is not an unsigned 64-bit integer"},
        {stat, R"([{"delta_size":1e40}])", "member [delta_size] is not an unsigned 64-bit integer"},
        {stat, R"([{"block":{}}])", "member [block] is not an unsigned 64-bit integer"},
        {stat, R"([{"status":"done"}])", "member [status] is not an integer"},
        {stat, R"([{"path":"a"},"b"])", "a file state is not an object"},
        {ref, R"({"path":[]})", "member [path] is not a string"},
        {ref, R"({"status":4294967296})", "member [status] is not an integer"},
        {ref, R"({"deleted":"yes"})", "member [deleted] is not a boolean"},
        {ref, R"({"mtime":"now"})", "member [mtime] is not a 64-bit integer"},
        {ref, R"({"crtime":{}})", "member [crtime] is not a 64-bit integer"},
        {ref, R"([1,2])", "a file state is not an object"},
    };
    orvik::VyreBackupAgent agent(auth);
    for (const auto& c : cases) {
        const bool isStat = &c.route == &stat;
        answer(Service::Backup, isStat ? "POST" : "GET", c.route, c.answer);
        palisor::testing::expectError<orvik::exception::DataCorrupt>(
            [&] {
                if (isStat) {
                    agent.statFile({orvik::Path("a")});
                } else {
                    agent.statRefFile(orvik::Path("a"));
                }
            },
            "answer of [" + c.route + "]: " + c.message);
    }
}

TEST_F(CloudServiceClientsTest, MalformedAnswersAreRefused)
{
    answer(Service::Key, "GET", "/api/v2/accounts/pre-verify",
           R"({"cipher_text":")" + base64(std::string(15, 'i')) + R"(@YQ==","salt":"s","key_iteration":5000})");
    palisor::testing::expectError<orvik::exception::Exception>([&] { orvik::VyreServiceAgent::preVerify(auth); },
                                                               "invalid iv. size: [15], should be [16]");
    answer(Service::Key, "POST", "/api/v1/accounts/verify", R"({"key_set_list":{}})");
    palisor::testing::expectError<orvik::exception::Exception>([&] { orvik::VyreServiceAgent::verify(auth, "v"); },
                                                               "no key_set_list[1] or key_set_list is not array");
    answer(Service::Backup, "POST", "/perennial/backup/v1/task/compact/sync", R"({"file_exists":[true,false]})");
    palisor::testing::expectError<orvik::exception::Exception>(
        [&] {
            orvik::VyreServiceAgent::getCompactSyncList(auth, {"a", "b", "c"});
        },
        "output size [2], input size [3] not matched, account [acct-1]");
    answer(Service::Backup, "GET", "/perennial/backup/v1/storage/token", R"({"storage_url":"u","container":"c"})");
    EXPECT_THROW(orvik::getSwiftInfo(auth, orvik::DedupResourceContext("acct-1", std::nullopt)),
                 orvik::exception::InvalidArgument);
    EXPECT_EQ(cloud.requests().back().headers.count("x-server-repository-id"), 0u);
    answer(Service::Backup, "GET", "/perennial/backup/v1/key/enc-privatekey", "{}");
    palisor::testing::expectError<orvik::exception::Exception>(
        [&] { orvik::VyreServiceAgent::getEncryptPrivateKey(auth); },
        "invalid json array: route[/perennial/backup/v1/key/enc-privatekey] answered an object, expected an array");

    const auto noAccount = palisor::testing::cloudAccount(AuthCredential::NORMAL_SSOID, keys.first, "");
    palisor::testing::expectError<orvik::exception::InvalidArgument>([&] { orvik::VyreBackupAgent agent(noAccount); },
                                                                     "accountId empty");
}

// Answers that hold keys and tokens but are malformed: the error names the route and the member,
// and the secret shows in no exception text and no log line.
TEST_F(CloudServiceClientsTest, MalformedKeyAnswersNeverQuoteTheirSecrets)
{
    const std::string marker = "TUFSS0VSLXNlY3JldA==";
    const core_test::CapturedCoreLog log(workingSpace / "log.txt");
    struct Case {
        const char* route;
        Service service;
        std::string answer;
        std::function<void()> call;
        std::string expected;
    };
    const Case cases[] = {
        {"/perennial/backup/v1/key/enc-privatekey", Service::Backup, R"({"key":")" + marker + R"("})",
         [&] { orvik::VyreServiceAgent::getEncryptPrivateKey(auth); },
         "invalid json array: route[/perennial/backup/v1/key/enc-privatekey] answered an object, expected an array"},
        {"/perennial/backup/v1/key/enc-privatekey", Service::Backup,
         R"([{"key_id":"x","key":")" + marker + R"(","master_key_id":"m"}])",
         [&] { orvik::VyreServiceAgent::getEncryptPrivateKey(auth); }, ""},
        {"/perennial/restore/v1/stream/enc-datakey", Service::Restore, R"({"data":")" + marker + R"("})",
         [&] { orvik::VyreServiceAgent::getEncryptDataKey(auth, {1}); },
         "not valid json array: route[/perennial/restore/v1/stream/enc-datakey] answered an object, expected an array"},
        {"/perennial/restore/v1/stream/enc-datakey", Service::Restore, R"([{"id":[1],"data":")" + marker + R"("}])",
         [&] { orvik::VyreServiceAgent::getEncryptDataKey(auth, {1}); }, ""},
        {"/perennial/backup/v1/key/publickey", Service::Backup, R"({"key_id":-1,"key":")" + marker + R"("})",
         [&] { orvik::VyreServiceAgent::getPublicKey(auth); }, ""},
        {"/perennial/backup/v1/storage/token", Service::Backup,
         R"({"storage_url":[1],"container":"c","token":")" + marker + R"("})",
         [&] { orvik::getSwiftInfo(auth, orvik::DedupResourceContext("acct-1", std::nullopt)); }, ""},
        {"/perennial/backup/v1/storage/token", Service::Backup, R"({"token":")" + marker + R"(")",
         [&] { orvik::getSwiftInfo(auth, orvik::DedupResourceContext("acct-1", std::nullopt)); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(c.service, "GET", c.route, c.answer);
        const std::string message = palisor::testing::messageOf<orvik::exception::Exception>(c.call);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find(marker), std::string::npos) << message;
        if (!c.expected.empty()) {
            EXPECT_TRUE(message.ends_with(c.expected)) << message;
        }
    }
    EXPECT_EQ(log.text().find(marker), std::string::npos) << log.text();
}

// The calls that open a connection of their own take the proxy of their login, and its user info, as the login's
// streams do; a proxy that refuses the login fails the call without quoting the password.
TEST_F(CloudServiceClientsTest, CallsOnTheirOwnConnectionGoThroughTheLoginsProxy)
{
    answer(Service::Backup, "POST", "/perennial-proxy/backup/internal/v1/task", R"({"job_id":7})");
    answer(Service::Backup, "GET", "/perennial-proxy/backup/internal/v1/task/token", R"({"token":"t"})");
    answer(Service::Backup, "GET", "/perennial/backup/internal/v1/storage/target", "[]");
    answer(Service::Backup, "GET", "/perennial/backup/v1/storage/token",
           R"({"storage_url":"https://swift","container":"c","token":"t"})");
    const auto through = [&](const std::string& proxy) {
        orvik::AuthInfo::DestinationInfo destination = auth.getDestinationInfo();
        destination.httpProxyServer = proxy;
        return orvik::AuthInfo(auth.getAccountId(), auth.getToken(), auth.getAuthCredential(), destination);
    };
    const std::pair<const char*, std::function<void(const orvik::AuthInfo&)>> calls[] = {
        {"CreateTask",
         [](const orvik::AuthInfo& login) {
             EXPECT_EQ(orvik::VyreBackupAgent::CreateTask(login, "backup", {"T", "N"}, "ident", false, 60), 7u);
         }},
        {"GetDedupToken",
         [](const orvik::AuthInfo& login) {
             EXPECT_EQ(orvik::VyreBackupAgent::GetDedupToken(login, {"T", "N"}, 7), "t");
         }},
        {"ListTarget",
         [](const orvik::AuthInfo& login) { EXPECT_TRUE(orvik::VyreBackupAgent::ListTarget(login).empty()); }},
        {"getSwiftInfo",
         [](const orvik::AuthInfo& login) {
             EXPECT_EQ(orvik::getSwiftInfo(login, orvik::DedupResourceContext("acct-1", 9)).token, "t");
         }},
    };
    const std::string tunnel = "CONNECT " + RestClient::authorityOf(cloud.http2BaseUrl(Service::Backup)) + " HTTP/1.1";
    const palisor::testing::ConnectProxy proxy({{"HTTP/1.1 200 Connection established\r\n\r\n"}, true});
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    const core_test::CapturedCoreLog log(workingSpace / "log.txt");
    const struct {
        std::string server;
        std::string authorization;
    } logins[] = {
        {"http://" + address, ""},
        // The record holds the user info URL-encoded; the proxy gets it decoded.
        {"http://proxy%20user:pass%40word@" + address, "Proxy-Authorization: Basic cHJveHkgdXNlcjpwYXNzQHdvcmQ="},
    };
    for (const auto& login : logins) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(std::string(name) + " through " + login.server);
            const size_t before = proxy.requests().size();
            call(through(login.server));
            const std::vector<std::string> tunnels = proxy.requests();
            ASSERT_GT(tunnels.size(), before) << "the call went direct";
            for (size_t i = before; i < tunnels.size(); ++i) {
                EXPECT_TRUE(tunnels[i].starts_with(tunnel)) << tunnels[i];
                if (login.authorization.empty()) {
                    EXPECT_EQ(tunnels[i].find("Proxy-Authorization"), std::string::npos) << tunnels[i];
                } else {
                    EXPECT_NE(tunnels[i].find(login.authorization), std::string::npos) << tunnels[i];
                }
            }
        }
    }

    const palisor::testing::ConnectProxy refusing(
        {{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}, false});
    const auto refused = through("http://proxy%20user:pass%40word@127.0.0.1:" + std::to_string(refusing.port()));
    const std::string message = palisor::testing::messageOf<orvik::exception::Exception>(
        [&] { orvik::getSwiftInfo(refused, orvik::DedupResourceContext("acct-1", 9)); });
    EXPECT_FALSE(refusing.requests().empty());
    EXPECT_FALSE(message.empty());
    for (const char* secret : {"pass%40word", "pass@word", "cHJveHkgdXNlcjpwYXNzQHdvcmQ="}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
        EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
    }
}

} // namespace
