// The stream job: the token states against the management service's REST stand-in, the local repository
// directory, and the stream itself through a real PalisorProxy child against the stateful loopback backup server.
// Not in the threaded list: the sanitizer cannot see gRPC's own synchronisation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "event-handlers/backup/jobs/create_stream_job.h"
#include "helper/stream_helper_holder.h"
#include "jobqueue.pb.h"
#include "orvik/path.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "platform/paths.h"
#include "support/data_dir_paths.h"
#include "support/job_rest_fixture.h"
#include "support/stream_appliance.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-engine/repository/repository.h"

namespace {

using namespace jobs_test;

constexpr const char* kTokenRoute = "/agent-backup/v1/backup/dedup-token";
constexpr const char* kCertificateRoute = "/agent-backup/v1/certificate";
constexpr const char* kCreateStreamMethod = "/DedupEngine.Grpc.BackupService.V1.BackupStream/CreateStream";
constexpr const char* kWaitJobMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";
// The loopback address of the appliance's backup server; the management service answers on 127.0.0.1 at the
// same port.
constexpr const char* kBackupServerHost = "127.0.0.2";

// The base64 body of a PEM certificate, as the management service hands it out.
std::string pemBody(const std::string& pem)
{
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const size_t from = pem.find(begin) + begin.size();
    const size_t to = pem.find("\n-----END CERTIFICATE-----");
    return pem.substr(from, to - from);
}

// An answer of one route and what the job makes of it.
struct ErrorRow {
    const char* name;
    Rest::Answer answer;
    int code;
    const char* logged;
    // What the run's error record (what its finish report carries) then holds, when given.
    const char* recorded = nullptr;
    const char* message = nullptr;
};

class StreamJob : public JobRestTest {
protected:
    void SetUp() override
    {
        JobRestTest::SetUp();
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(dir / "data"));
        ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
        StreamHelperHolder::instance().reset();
        SnapshotInfo snapshot;
        DiskImage disk;
        disk.image_name = "D(a).img";
        snapshot.disk_images = {disk};
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        ASSERT_EQ(context.setEvent(backupEvent(), false), 0);
        ASSERT_TRUE(context.initResumeInfo());
    }
    void TearDown() override
    {
        StreamHelperHolder::instance().reset();
        Paths::instance().setImpl(nullptr);
        JobRestTest::TearDown();
    }

    // The held event with the token in the given state.
    int run(int32_t tokenStatus, const std::string& token = "token-1", bool usingDedupResume = false)
    {
        BackupRestoreEvent event = context.getEvent();
        event.dedup_token_status = tokenStatus;
        event.dedup_stream_token = token;
        event.using_dedup_resume = usingDedupResume;
        EXPECT_EQ(context.setEvent(event, true), 0);
        CreateStreamJob job;
        return job.handle(&context);
    }

    std::string dedupDir() const { return dir / "data/dedup"; }

    // Each row's answer of `method route` ends the job, run with the token in `tokenStatus`, with the row's code
    // and log line; `afterRow` checks what else each row leaves.
    void expectErrorRows(
        const char* method, const char* route, int32_t tokenStatus, const std::vector<ErrorRow>& rows,
        const std::function<void()>& afterRow = [] {})
    {
        for (const ErrorRow& row : rows) {
            SCOPED_TRACE(row.name);
            context.setErrorInfo(BackupErrorInfo());
            rest.script(method, route, {row.answer});
            EXPECT_EQ(run(tokenStatus), row.code);
            EXPECT_NE(log().find(row.logged), std::string::npos);
            const BackupErrorInfo error = context.getErrorInfo();
            if (row.recorded != nullptr) {
                EXPECT_EQ(error.exception, row.recorded);
            }
            if (row.message != nullptr) {
                EXPECT_EQ(error.error_msg, row.message);
            }
            afterRow();
        }
    }
};

TEST_F(StreamJob, AnAwaitedTokenEndsTheJobBeforeAnythingIsRead)
{
    Cache::KVService::getInstance().init(new Cache::MemoryStore);
    EXPECT_EQ(run(3), 3);
    EXPECT_TRUE(rest.requests().empty());
    EXPECT_EQ(log().find("Failed to get main account id"), std::string::npos);
}

TEST_F(StreamJob, ANewOrRenewedTokenIsRequestedEvenWithAHeldStream)
{
    StreamHelperHolder::instance().acquire(kAccount, "token-1", "private-key", "device-token");
    struct Row {
        int32_t status;
        const char* answer;
        bool usingDedupResume;
    } rows[] = {
        {0, R"({"support_dedup_resume":true})", true},
        {4, R"({})", false},
        {4, R"({"support_dedup_resume":false})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        rest.script("POST", kTokenRoute, {Rest::json(dataAnswer(parse(row.answer)))});
        EXPECT_EQ(run(row.status, "token-1", !row.usingDedupResume), 3);
        const BackupRestoreEvent event = context.getEvent();
        EXPECT_EQ(event.dedup_token_status, 3);
        EXPECT_EQ(event.using_dedup_resume, row.usingDedupResume);
        std::vector<BackupRestoreEvent> stored;
        ASSERT_EQ(SystemDB::getBackupRestoreEventList(stored), 0);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].dedup_token_status, 3);
    }
    const auto requests = bodiesTo("POST", kTokenRoute);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].size(), 5u) << requests[0].toStyledString();
    EXPECT_EQ(requests[0]["backup_token"].asString(), "token-1");
    EXPECT_EQ(requests[0]["device_id"].asUInt64(), kDeviceId);
    EXPECT_EQ(requests[0]["running_task_id"].asUInt64(), kTask);
    EXPECT_EQ(requests[0]["version_uuid"].asString(), "version-1");
    EXPECT_EQ(requests[0]["result_uuid"].asString(), "result-1");
    EXPECT_TRUE(rest.requestsTo("GET", kCertificateRoute).empty());
}

TEST_F(StreamJob, AStreamOfAnOldServerIsNotResumedButAskedForANewToken)
{
    rest.setStanding("GET", kCertificateRoute, Rest::json(dataAnswer(parse(R"({"certificate":"AAAA"})"))));
    rest.script("POST", kTokenRoute, {Rest::json(dataAnswer(parse("{}")))});
    EXPECT_EQ(run(2, "token-1", false), 3);
    EXPECT_NE(log().find("not implement resume task, might be old version dedup server"), std::string::npos);
    EXPECT_EQ(rest.requestsTo("POST", kTokenRoute).size(), 1u);
    EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr);
}

TEST_F(StreamJob, TokenRequestErrorsGiveTheirCodesAndLeaveTheEvent)
{
    // A code of 2 ends the run as failed, so the run's error record names the refusal; the failures retried soon
    // leave it alone.
    expectErrorRows("POST", kTokenRoute, 0,
                    {
                        {"disk full", backupServerError(12291), 2, "Server disk full", "Vyre::Agent::ServerDiskFull"},
                        {"maintenance", backupServerError(12290), 7,
                         "Server is under maintenance, exception: Vyre::Agent::ServerUnderMaintenance", "", ""},
                        {"suspended account", Rest::json(parse(R"({"message":"public key is in blacklist"})"), 403), 2,
                         "account been suspend", "orvik::exception::AccountSuspended", "public key is in blacklist"},
                        {"rejected", Rest::text(400, "{}"), 2, "exception: ", "Vyre::Http::BadRequest", "Bad request"},
                        {"forbidden", Rest::text(403, "{}"), 2, "exception: ", "Vyre::Http::Forbidden", "Forbidden"},
                        {"server failure", Rest::text(500, "{}"), 5, "exception: ", "", ""},
                        // Not asked for: the token must not be awaited, it is asked for again soon.
                        {"a JSON object of another server", Rest::json(parse(R"({"status":"ok"})")), 5,
                         "without \"data\" as an object", "", ""},
                        {"OK", Rest::text(200, "OK"), 5, "exception: HTTP 200 with a body that is no JSON", "", ""},
                    },
                    [&] { EXPECT_EQ(context.getEvent().dedup_token_status, 0); });
}

TEST_F(StreamJob, AHeldStreamOfTheTokenIsKeptWithoutAskingTheServer)
{
    const auto held = StreamHelperHolder::instance().acquire(kAccount, "token-1", "private-key", "device-token");
    EXPECT_EQ(run(1, "token-1"), 0);
    EXPECT_NE(log().find("Dedup stream already exist!"), std::string::npos);
    EXPECT_TRUE(rest.requests().empty());
    EXPECT_EQ(StreamHelperHolder::instance().get().first, held);
}

TEST_F(StreamJob, MissingCredentialsAndCertificateErrorsGiveTheirCodes)
{
    expectErrorRows(
        "GET", kCertificateRoute, 1,
        {
            {"forbidden", Rest::text(403, "{}"), 4, "Forbidden: "},
            {"rejected", Rest::text(400, "{}"), 2, "exception: "},
            {"server failure", Rest::text(500, "{}"), 5, "exception: "},
            // An empty root would fail the stream's opening and the run: tried again soon instead.
            {"a JSON object of another server", Rest::json(parse(R"({"status":"ok"})")), 5,
             "without \"data\".\"certificate\" as a text that is not empty"},
            {"an empty certificate", Rest::json(dataAnswer(parse(R"({"certificate":""})"))), 5, "exception: "},
        });
    EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr);

    CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
    CredentialStoreService::instance().set(CacheKey::AccessToken, "device-token");
    EXPECT_EQ(run(1), 4);
    EXPECT_NE(log().find("Failed to get private key"), std::string::npos);
    CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
    EXPECT_EQ(run(1), 4);
    EXPECT_NE(log().find("Failed to get id from credential store"), std::string::npos);
}

TEST_F(StreamJob, ARepositoryDirectoryThatIsALinkOrNotRootsIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory away";
    }
    rest.setStanding("GET", kCertificateRoute, Rest::json(dataAnswer(parse(R"({"certificate":"AAAA"})"))));
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), dedupDir().c_str()), 0);
    EXPECT_EQ(run(1), 4);
    EXPECT_NE(log().find("Failed to create dedup location [" + dedupDir() + "]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/" + DedupEngine::Repository::FullyCreated));
    EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr) << "a stream that did not open is not kept";

    ASSERT_EQ(::unlink(dedupDir().c_str()), 0);
    ASSERT_EQ(::mkdir(dedupDir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(dedupDir().c_str(), 65534, 65534), 0);
    const size_t before = log().size();
    EXPECT_EQ(run(1), 4);
    EXPECT_NE(log().find("Failed to create dedup location [" + dedupDir() + "]", before), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dedupDir() + "/" + DedupEngine::Repository::FullyCreated));
}

// The stop comes while the stream's worker starts up and never gets ready: its bound ends the start-up and the worker,
// which is logged once as a WARNING; the run is suspended for the next start as for any stop, not failed, and logs no
// error. The stop lasts for the process's life, hence the child; the worker is a script in a private program folder.
TEST_F(StreamJob, AStartUpThatTheStopsBoundEndsSuspendsTheRun)
{
    // The stand-in answers from this process.
    rest.setStanding("GET", kCertificateRoute, Rest::json(dataAnswer(parse(R"({"certificate":"AAAA"})"))));
    palisor::testing::runInForkedChild(
        [] {},
        [&] {
            const std::string programDir = orvik::Path::exePath().dirname().str();
            palisor::testing::runInPrivateMounts({programDir, DedupAgent::Worker::SZ_SOCKET_DIR}, [&] {
                ASSERT_EQ(::chmod(DedupAgent::Worker::SZ_SOCKET_DIR, 0700), 0);
                palisor::testing::writeFile(programDir + "/PalisorProxy", "#!/bin/sh\nexec sleep 600\n");
                ASSERT_EQ(::chmod((programDir + "/PalisorProxy").c_str(), 0755), 0);
                ASSERT_EQ(::mkdir((dir / "log").c_str(), 0755), 0);
                const palisor::testing::ScopedEnv workspace("VYRE_WORKING_SPACE", dir.path());
                DedupAgent::Backup::StreamAction::boundWorkerWaits();
                BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
                EXPECT_EQ(run(1), 6) << log();
                EXPECT_NE(log().find("the stop ended the stream's start-up"), std::string::npos) << log();
                EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
                EXPECT_EQ(context.getErrorInfo().exception, "") << "the run's error is not the stop's";
                EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr)
                    << "a stream that did not open is not kept";
            });
        });
}

// Stops the service at the third poll step (100 ms) of a pause of the server's job queue.
std::atomic<int> jobQueuePauses{0};
void stopAtThirdJobQueuePause(uint32_t microseconds)
{
    if (microseconds >= 100000 && ++jobQueuePauses == 3) {
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    }
}

TEST_F(StreamJob, AStreamIsOpenedInAPrivateRepositoryResumedAfterASuspendAndAStopEndsAStalledResume)
{
    service_test::inApplianceBesideItsManagement(
        [&](service_test::Appliance& appliance, Rest& management) {
            const palisor::testing::ScopedEnv dedupAddress("DEDUP_SERVER_ADDRESS", kBackupServerHost);
            useRest(management);
            ConnectionInfo connection;
            connection.device_id = kDeviceId;
            connection.main_account_id = kAccount;
            ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo()), 0);
            management.setStanding(
                "GET", kCertificateRoute,
                Rest::json(dataAnswer(parse("{\"certificate\":\"" + pemBody(appliance.certificate()) + "\"}"))));
            // An existing directory of root gets the private mode.
            ASSERT_EQ(::mkdir(dedupDir().c_str(), 0755), 0);

            ASSERT_EQ(run(1, service_test::StreamToken), 0) << log();
            EXPECT_NE(log().find("start create/resume stream"), std::string::npos);
            auto [stream, token] = StreamHelperHolder::instance().get();
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(token, service_test::StreamToken);
            EXPECT_EQ(context.getEvent().dedup_token_status, 2);
            EXPECT_EQ(appliance.server().callsOf(kCreateStreamMethod).size(), 1u);
            struct stat st {};
            ASSERT_EQ(::lstat(dedupDir().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(std::filesystem::exists(dedupDir() + "/" + DedupEngine::Repository::FullyCreated));
            // The stop condition is the service's and the server's.
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            EXPECT_THROW(stream->waitStreamInit(1000, 1), Vyre::Agent::StopConditionMet);
            BackupDataManager::getInstance().setStopRequested(false, 0);

            // The service went away with the stream suspended; the next run resumes it while the server's job
            // queue keeps the job waiting, until the service is stopped.
            ASSERT_TRUE(stream->suspend());
            StreamHelperHolder::instance().reset();
            stream.reset();
            namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;
            JobQueue::WaitJobUntil::Response waiting;
            waiting.mutable_progress()->set_status(JobQueue::Waiting);
            waiting.mutable_progress()->set_waiting_reason(JobQueue::MaxConcurrent);
            waiting.set_action("backup");
            appliance.server().setStanding(kWaitJobMethod, palisor::testing::Outcome::reply(waiting));
            jobQueuePauses = 0;
            const orvik::SleepHook previous = orvik::setSleepHook(&stopAtThirdJobQueuePause);
            const int code = run(2, service_test::StreamToken, true);
            orvik::setSleepHook(previous);
            EXPECT_EQ(code, 6) << log();
            EXPECT_GE(jobQueuePauses.load(), 3);
            EXPECT_FALSE(appliance.server().callsOf(kWaitJobMethod).empty());
            EXPECT_NE(log().find("StopConditionMet, stop backup procedure("), std::string::npos);
            EXPECT_EQ(StreamHelperHolder::instance().get().first, nullptr);
            const size_t leaked = log().find(service_test::StreamToken);
            EXPECT_EQ(leaked, std::string::npos) << log().substr(leaked > 300 ? leaked - 300 : 0, 400);
            BackupDataManager::getInstance().setStopRequested(false, 0);

            // Once the server runs the job, the run resumes the suspended stream.
            JobQueue::WaitJobUntil::Response running;
            running.mutable_progress()->set_status(JobQueue::Running);
            running.set_action("backup");
            running.set_token(service_test::StreamToken);
            appliance.server().setStanding(kWaitJobMethod, palisor::testing::Outcome::reply(running));
            {
                const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
                EXPECT_EQ(run(2, service_test::StreamToken, true), 0) << log();
            }
            EXPECT_NE(StreamHelperHolder::instance().get().first, nullptr);
            EXPECT_EQ(appliance.server().callsOf(kCreateStreamMethod).size(), 2u);
        },
        kBackupServerHost);
}

} // namespace
