// The repository stream of a backup driven through the stream helper: a real PalisorProxy child started by the
// agent library against the stateful loopback backup server over TLS (a CA made at test time), the login built from
// the API service's address and the given certificate, and the stored files read back with the agent library's
// restorer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helper/stream.h"
#include "jobqueue.pb.h"
#include "orvik/exception/exception"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/protocol/errors.h"
#include "stream.pb.h"
#include "support/stream_appliance.h"
#include "zelmdedup-agent/worker/worker.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repository.h"

namespace {

using palisor::testing::expectError;
using palisor::testing::Outcome;
using service_test::Appliance;
using service_test::DeviceToken;
using service_test::inAppliance;
using service_test::MiB;
using service_test::newHelper;
using service_test::patterned;
using service_test::PrivateKey;
using service_test::StreamToken;

const std::string StreamWriteMethod = "/DedupEngine.Grpc.BackupService.V1.BackupStream/CreateStream";
const std::string CloseStreamMethod = "/DedupEngine.Grpc.BackupService.V1.BackupStream/CloseStream";
const std::string WaitJobMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";

namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

Outcome jobWaiting(std::optional<JobQueue::WaitingReason> reason)
{
    JobQueue::WaitJobUntil::Response response;
    response.mutable_progress()->set_status(JobQueue::Waiting);
    response.set_action("backup");
    if (reason) {
        response.mutable_progress()->set_waiting_reason(*reason);
    }
    return Outcome::reply(response);
}

Outcome jobRunning()
{
    JobQueue::WaitJobUntil::Response response;
    response.mutable_progress()->set_status(JobQueue::Running);
    response.set_action("backup");
    response.set_token(StreamToken);
    return Outcome::reply(response);
}

// A service stop raised at the third sleep of a job-queue wait; what is slept after it is counted.
std::atomic<bool> stopRaised{false};
std::atomic<int> sleepsBeforeStop{0};
std::atomic<uint64_t> sleptAfterStopUs{0};

void stopAtThirdSleep(uint32_t microseconds)
{
    if (stopRaised.load()) {
        sleptAfterStopUs += microseconds;
    } else if (++sleepsBeforeStop == 3) {
        stopRaised = true;
    }
}

// The lines of one write's pieces: "stream write: offset: O, length: L" once per call into the agent library.
size_t writeCallLines(const std::string& log, uint64_t offset, uint64_t length)
{
    const std::string line =
        "stream write: offset: " + std::to_string(offset) + ", length: " + std::to_string(length) + ",";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++count;
    }
    return count;
}

TEST(KsrStreamHelper, WithoutAStreamOrAFileTheOperationsRefuse)
{
    const palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    const auto helper = newHelper();
    expectError<Vyre::Agent::Exception>([&] { helper->write(0, 4096, "", true, true); }, "file [] is not opened");
    expectError<Vyre::Agent::Exception>([&] { helper->write(0, 4096, "", true, false); }, "file [] is not opened");
    uint64_t transfer = 7;
    uint64_t dedup = 8;
    expectError<Vyre::Agent::Exception>([&] { helper->checkpoint(0, "", transfer, dedup); }, "file [] is not opened");
    EXPECT_EQ(transfer, 7u);
    expectError<Vyre::Agent::Exception>([&] { helper->openFile("vm/a.img", "", false, false); },
                                        "dedup stream is null");
    expectError<Vyre::Agent::Exception>([&] { helper->openFile("vm/a.img", "", false, true); }, "dedup stream is null");
    EXPECT_FALSE(helper->hasOpenFile());
    EXPECT_FALSE(helper->waitResumeTaskReady(1, 0));
    EXPECT_FALSE(helper->suspend());
    Json::Value statistics;
    EXPECT_FALSE(helper->getStatistics(statistics));
    EXPECT_FALSE(helper->waitStreamInit(1000, 0));
    helper->changeUploadRate({orvik::TimeRate(0, 1024)});
    helper->refreshProgress(); // no callback: nothing, also without a stream
    helper->setProgressCallback([](uint64_t, uint64_t) {});
    expectError<orvik::exception::InvalidArgument>([&] { helper->refreshProgress(); }, "stream is empty");
    EXPECT_TRUE(log.contains("should getResumeTask first"));
    EXPECT_TRUE(log.contains("dedup stream is null"));
}

TEST(KsrStreamHelper, ARepositoryIsCreatedOnceUnencryptedAndCompressed)
{
    const palisor::testing::TempDir root;
    const auto helper = newHelper();
    bool created = false;
    helper->prepareRepository(root.path(), created);
    EXPECT_TRUE(created);
    EXPECT_TRUE(std::filesystem::exists(root / DedupEngine::Repository::FullyCreated));
    const auto info = DedupEngine::RepoInfo<orvik::AgentRepoType>::LoadRepoInfo(orvik::Path(root.path()));
    EXPECT_FALSE(info.getStorageAlgorithm().isRepoEncrypted());
    EXPECT_EQ(info.getStorageAlgorithm().compressAlgorithm, DedupEngine::CompressAlgorithm::LZ4);
    const auto before = palisor::testing::readFile(root / "repo_info");
    created = true;
    newHelper()->prepareRepository(root.path(), created);
    EXPECT_FALSE(created);
    EXPECT_EQ(palisor::testing::readFile(root / "repo_info"), before) << "an existing repository is left alone";
}

// Captures the main log with the stream's debug lines.
class StreamLog {
public:
    StreamLog() { Logger::SetCompLevel(Logger::DEFAULT_FLAG, "running_task_backup", Logger::L_DEBUG); }

    bool ready() const { return _log.ready(); }
    std::string text() const { return _log.text(); }
    bool contains(const std::string& part) const { return _log.contains(part); }
    // No secret of the task appears, only the stream token's mask.
    void expectNoSecret() const
    {
        const std::string log = text();
        for (const std::string secret : {StreamToken, PrivateKey, DeviceToken}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }

private:
    const palisor::testing::CapturedLog<Logger> _log;
};

TEST(KsrStreamHelper, ABackupWritesItsRangesChecksThemPointsAndReadsBackEqual)
{
    inAppliance([](Appliance& appliance) {
        const StreamLog log;
        ASSERT_TRUE(log.ready());
        const palisor::testing::TempDir root;
        const auto helper = newHelper();
        bool created = false;
        helper->prepareRepository(root.path(), created);
        ASSERT_TRUE(created);
        const uint64_t sequenceId = appliance.service().lastCommitId();
        // The repository does not encrypt, so the key store is not handed on.
        helper->createStream(std::make_shared<DedupAgent::CryptoKeyStore>(), appliance.certificate());
        EXPECT_TRUE(helper->waitStreamInit(1000, -1));
        EXPECT_TRUE(helper->waitStreamInit(1000, 0));
        EXPECT_TRUE(log.contains("create stream and init, repo: " + root.path()));
        const size_t streams = appliance.server().callsOf(StreamWriteMethod).size();
        EXPECT_EQ(streams, 1u);
        helper->createStream(nullptr, "not a certificate");
        EXPECT_EQ(appliance.server().callsOf(StreamWriteMethod).size(), streams) << "a second stream is no stream";

        std::vector<std::pair<uint64_t, uint64_t>> progress;
        helper->setProgressCallback([&](uint64_t total, uint64_t changed) { progress.push_back({total, changed}); });
        helper->openFile("vm/disk.img", "", false, false);
        EXPECT_TRUE(helper->hasOpenFile());
        const std::string data = patterned(11 * MiB, 1);
        struct Range {
            uint64_t offset;
            uint64_t length;
            bool used;
            bool changed;
            size_t calls;
        };
        const Range ranges[] = {
            {0, 0, true, true, 0},              // nothing to write
            {0, 2 * MiB, true, true, 1},        // one piece
            {2 * MiB, 1 * MiB, true, false, 0}, // used and unchanged: not written
            {3 * MiB, 3 * MiB, false, true, 1}, // a hole in one call, whatever its length
            {6 * MiB, 5 * MiB, true, true, 3},  // 2 + 2 + 1 MiB
        };
        for (const Range& r : ranges) {
            helper->write(r.offset, r.length, data.data() + r.offset, r.used, r.changed);
        }
        uint64_t transfer = 0;
        uint64_t dedup = 0;
        helper->checkpoint(data.size(), "", transfer, dedup);
        EXPECT_FALSE(helper->hasOpenFile());
        const std::string text = log.text();
        for (const Range& r : ranges) {
            EXPECT_EQ(writeCallLines(text, r.offset, r.length), r.calls) << r.offset << "+" << r.length;
        }
        Json::Value statistics;
        ASSERT_TRUE(helper->getStatistics(statistics));
        EXPECT_EQ(transfer, statistics["total_written_size"].asUInt64());
        EXPECT_EQ(dedup, statistics["changed_block_size"].asUInt64());
        EXPECT_GE(transfer, 7 * MiB);
        for (const char* member : {"post_deduped_size", "compressed_data_size", "transferred_size"}) {
            EXPECT_TRUE(statistics[member].isUInt64()) << member;
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(transfer, dedup));
        EXPECT_TRUE(log.contains("get stream transfer size " + std::to_string(transfer) + ", dedup size " +
                                 std::to_string(dedup)));

        // A file opened after a checkpoint leaves the stream going.
        const std::string second = patterned(1 * MiB, 2);
        helper->openFile("vm/second.img", "vm/disk.img", true, false);
        helper->write(0, second.size(), second.data(), true, true);
        helper->checkpoint(second.size(), "", transfer, dedup);

        // A stop condition ends a write before its next piece; the file stays held.
        helper->openFile("vm/third.img", "", false, false);
        helper->setStopCondition([] { return true; });
        expectError<Vyre::Agent::StopConditionMet>([&] { helper->write(0, 4096, data.data(), true, true); },
                                                   "stop condition meet while write");
        EXPECT_TRUE(helper->hasOpenFile());
        helper->setStopCondition(nullptr);

        std::string expected = data;
        std::fill(expected.begin() + 2 * MiB, expected.begin() + 6 * MiB, '\0');
        const std::string restored = appliance.restored("vm/disk.img", {sequenceId});
        EXPECT_EQ(restored.size(), expected.size());
        EXPECT_TRUE(restored == expected);
        EXPECT_TRUE(appliance.restored("vm/second.img", {sequenceId}) == second);
        log.expectNoSecret();
    });
}

TEST(KsrStreamHelper, AFileInterruptedMidWriteResumesInTheNextStreamAndReadsBackEqual)
{
    inAppliance([](Appliance& appliance) {
        const StreamLog log;
        ASSERT_TRUE(log.ready());
        const palisor::testing::TempDir root;
        const uint64_t bucketBytes = DedupEngine::BUCKET_MAX_CHUNK_NUM * DedupEngine::FIXED_CHUNK_LENGTH;
        const std::string image = patterned(bucketBytes + 24 * MiB, 3);
        const uint64_t firstSequence = appliance.service().lastCommitId();
        {
            const auto helper = newHelper();
            bool created = false;
            helper->prepareRepository(root.path(), created);
            helper->createStream(nullptr, appliance.certificate());
            helper->openFile("vm/disk.img", "", false, false);
            helper->write(0, bucketBytes + 16 * MiB, image.data(), true, true);
            // Killed once a full bucket reached the server, the rest still in the worker.
            ASSERT_TRUE(palisor::testing::eventually(
                [&] {
                    const auto stored = appliance.service().file("vm/disk.img");
                    uint64_t end = 0;
                    for (const auto& segment : stored ? stored->segments : decltype(stored->segments){}) {
                        end = std::max<uint64_t>(end, segment.getOffset() + segment.getNum() * 4096);
                    }
                    return end >= bucketBytes;
                },
                std::chrono::seconds(60)));
            const pid_t worker = DedupAgent::Worker::WorkerLock::getStatus(orvik::Path(root.path())).first.pid;
            ASSERT_GT(worker, 0);
            ASSERT_EQ(::kill(worker, SIGKILL), 0);
            DedupAgent::Worker::WorkerLock::Info killed;
            killed.pid = worker;
            killed.cmd = DedupAgent::WORKER_BIN_NAME;
            ASSERT_TRUE(palisor::testing::eventually([&] { return !killed.isAlive(); }, std::chrono::seconds(30)));
        }

        auto helper = newHelper();
        Json::Value resume;
        {
            // The waits for the server's resume request return at once.
            const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
            resume = helper->getResumeTask(appliance.certificate());
        }
        ASSERT_TRUE(resume["has_value"].asBool()) << resume.toStyledString();
        EXPECT_EQ(resume["path"], "vm/disk.img");
        EXPECT_EQ(resume["referencePath"], "");
        EXPECT_FALSE(resume["closed"].asBool());
        const uint64_t offset = resume["offset"].asUInt64();
        EXPECT_GE(offset, bucketBytes);
        EXPECT_LE(offset, bucketBytes + 16 * MiB);
        EXPECT_TRUE(log.contains("get resume task: "));

        // No retries: ready without asking the job queue.
        EXPECT_TRUE(helper->waitResumeTaskReady(1, 0));
        EXPECT_TRUE(appliance.server().callsOf(WaitJobMethod).empty());
        EXPECT_TRUE(log.contains("start waiting resume task ready"));
        EXPECT_TRUE(log.contains("resume task ready"));
        {
            const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
            // One short wait of the job queue asks it three times in its two seconds.
            constexpr size_t AsksPerWait = 3;
            // Three retries against a job that keeps waiting: three waits, then ready anyway.
            appliance.server().setStanding(WaitJobMethod, jobWaiting(JobQueue::MaxConcurrent));
            EXPECT_TRUE(helper->waitResumeTaskReady(0, 3));
            EXPECT_EQ(appliance.server().callsOf(WaitJobMethod).size(), 3 * AsksPerWait);
            // A job that runs at the second ask ends the first wait without a waiting reason: no more waits.
            appliance.server().script(WaitJobMethod, {jobWaiting(JobQueue::MaxConcurrent), jobRunning()});
            EXPECT_TRUE(helper->waitResumeTaskReady(0, 3));
            EXPECT_EQ(appliance.server().callsOf(WaitJobMethod).size(), 3 * AsksPerWait + 2);
        }
        {
            // A stop during an unbounded wait of 1000-second passes ends it within one poll step of its pause.
            appliance.server().setStanding(WaitJobMethod, jobWaiting(JobQueue::MaxConcurrent));
            helper->setStopCondition([] { return stopRaised.load(); });
            const orvik::SleepHook previous = orvik::setSleepHook(&stopAtThirdSleep);
            expectError<Vyre::Agent::StopConditionMet>([&] { helper->waitResumeTaskReady(1000, -1); },
                                                       "stop condition meet while write");
            orvik::setSleepHook(previous);
            EXPECT_TRUE(stopRaised.load());
            EXPECT_LE(sleptAfterStopUs.load(), 100'000u);
            helper->setStopCondition(nullptr);
        }

        bool created = true;
        helper->prepareRepository(root.path(), created);
        EXPECT_FALSE(created);
        const uint64_t resumedSequence = appliance.service().lastCommitId();
        helper->createStream(nullptr, "the login is kept: not read again");
        EXPECT_TRUE(helper->waitStreamInit(1000, -1));
        helper->openFile("vm/disk.img", "", false, true);
        EXPECT_TRUE(log.contains("resume file path vm/disk.img"));
        helper->write(offset, image.size() - offset, image.data() + offset, true, true);
        uint64_t transfer = 0;
        uint64_t dedup = 0;
        helper->checkpoint(image.size(), "", transfer, dedup);
        // Suspended for a later resume: the stream stays held and is closed as suspended when the helper goes.
        EXPECT_TRUE(helper->suspend());
        Json::Value statistics;
        EXPECT_TRUE(helper->getStatistics(statistics));
        helper.reset();
        const auto closes = appliance.server().callsOf(CloseStreamMethod);
        ASSERT_FALSE(closes.empty());
        DedupEngine::Grpc::Backup::Stream::CloseStream::Request closed;
        ASSERT_TRUE(closes.back().parseRequest(closed));
        EXPECT_TRUE(closed.is_suspended());

        const std::string restored = appliance.restored("vm/disk.img", {firstSequence, resumedSequence});
        EXPECT_EQ(restored.size(), image.size());
        EXPECT_TRUE(restored == image);
        EXPECT_TRUE(log.contains(orvik::Grpc::LogMsgProcessor::MaskValue(StreamToken)));
        log.expectNoSecret();
    });
}

} // namespace
