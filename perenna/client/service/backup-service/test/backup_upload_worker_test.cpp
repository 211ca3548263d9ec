// The upload stage writing into a real PalisorProxy child and the stateful loopback backup server, the stored
// image read back with the agent library's restorer. Not in the threaded list: the sanitizer cannot see gRPC's own
// synchronisation.
#include "support/upload_worker_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/process_table.h"
#include "perenna-client/protocol/errors.h"
#include "queues/client_log_queue.h"
#include "support/simulated_passes.h"
#include "utility/rate_limiter.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-agent/worker/worker.h"

namespace {

using namespace upload_test;

TEST_F(UploadWorkerTest, AFileWithHolesIsStoredAndReadsBackEqual)
{
    withOpenStream([&](service_test::Appliance& appliance, Rest& rest, uint64_t sequenceId) {
        const auto helper = StreamHelperHolder::instance().get().first;

        // 64 MiB: data, a hole, data, a hole to the end.
        const uint64_t size = 64 * MiB;
        std::string expected(size, '\0');
        const std::string path = dir / "disk.img";
        {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
            for (const auto& [offset, length] :
                 {std::pair<uint64_t, uint64_t>{0, 5 * MiB}, std::pair<uint64_t, uint64_t>{20 * MiB, 7 * MiB}}) {
                const std::string bytes = service_test::patterned(length, static_cast<uint32_t>(offset + 1));
                ASSERT_EQ(::pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
                expected.replace(offset, length, bytes);
            }
            ::close(fd);
        }
        startRun(size, service_test::StreamToken);
        SparseFileFeeder feeder(path);
        runPipeline(feeder);

        ASSERT_EQ(context.getPipelineStatus(), "") << log.text();
        EXPECT_TRUE(log.contains("opening 'D(abc)'"));
        EXPECT_TRUE(log.contains("Processing to image 'D(abc)_{1}.img', offset 0"));
        EXPECT_TRUE(
            log.contains("checkpoint for image '" + std::string(kStoredImage) + "' at " + std::to_string(size)));
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
        // The first block record reports progress, on the reports' own thread.
        ASSERT_TRUE(palisor::testing::eventually([&] { return !rest.requestsTo("POST", kProgressRoute).empty(); }));
        const auto reports = rest.requestsTo("POST", kProgressRoute);
        Json::Value report;
        ASSERT_TRUE(Json::Reader().parse(reports.front().body, report));
        EXPECT_EQ(report["result_uuid"].asString(), "result-1");
        EXPECT_TRUE(report["total_progress"].isDouble());
        for (const char* member : {"delta_size", "transfer_size", "dedup_size", "network_transferred_size"}) {
            EXPECT_TRUE(report.isMember(member)) << member;
        }
        EXPECT_EQ(rest.requestsTo("PATCH", kRenameRoute).size(), 1u);
        EXPECT_FALSE(helper->hasOpenFile());

        // The worker is gone: the stream it leaves behind reaches none of it.
        helper->refreshProgress();
        const std::string restored = appliance.restored(kStoredImage, {sequenceId});
        EXPECT_EQ(restored.size(), expected.size());
        EXPECT_TRUE(restored == expected);
        EXPECT_FALSE(log.contains(service_test::StreamToken));

        // The stop condition left behind reads the service's stop flag, not the destroyed pipeline.
        helper->openFile("vm/after.img", "", false, false);
        helper->write(0, 4096, expected.data(), true, true);
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        EXPECT_THROW(helper->write(4096, 4096, expected.data(), true, true), Vyre::Agent::StopConditionMet);
        BackupDataManager::getInstance().setStopRequested(false, 0);
    });
}

TEST_F(UploadWorkerTest, AnImageSwitchCheckpointsFirstAndUnchangedRangesCountAsSkipped)
{
    withOpenStream([&](service_test::Appliance&, Rest&, uint64_t) {
        startRun(4 * MiB, service_test::StreamToken, true);
        PObject intervalEnd;
        intervalEnd["last_interval"] = true;
        intervalEnd["snapshot_id"] = "";
        PObject volume;
        volume["log_interval"] = true;
        volume["volume_name"] = "/data";
        std::list<ClientLog> queued;
        ClientLogQueue::instance().takeRunningTaskLogs(queued);
        ListFeeder feeder({block(kImage, 0, MiB, true, true), block(kImage, MiB, MiB, true, false),
                           block(kImage, 2 * MiB, MiB, false, false), intervalEnd, volume,
                           block("D(xyz)", MiB, MiB, true, true)});
        runPipeline(feeder);
        // The last volume's end is logged once its image is checkpointed at the end of input.
        queued.clear();
        ClientLogQueue::instance().takeRunningTaskLogs(queued);
        ASSERT_EQ(queued.size(), 1u) << log.text();
        EXPECT_EQ(queued.front().type, 7013);
        EXPECT_EQ(queued.front().body["volume_name"], "/data");
        ASSERT_EQ(context.getPipelineStatus(), "") << log.text();
        const std::string text = log.text();
        const size_t switched = text.find("checkpoint for image '" + std::string(kStoredImage) + "' at " +
                                          std::to_string(3 * MiB) + ", total size: " + std::to_string(4 * MiB));
        const size_t opened = text.find("opening 'D(xyz)'");
        ASSERT_NE(switched, std::string::npos);
        ASSERT_NE(opened, std::string::npos);
        EXPECT_LT(switched, opened);
        // Resumed at 1 MiB after one checkpointed file: the next file, on the checkpointed one.
        EXPECT_TRUE(log.contains("open file: 1234/dev-1/data-9/D(xyz)_{2}.img with base version: "
                                 "1234/dev-1/data-9/D(xyz)_{1}.img"));
        EXPECT_TRUE(
            log.contains("checkpoint for image '1234/dev-1/data-9/D(xyz)_{2}.img' at " + std::to_string(2 * MiB)));
        EXPECT_FALSE(log.contains("transition it to incremental"));
        const VolumeStatistics statistics = BackupDataManager::getInstance().takeVolumeStatistics();
        for (const auto& [step, bytes] :
             {std::pair<std::string, uint64_t>{"send_data", 2 * MiB}, {"send_skip", MiB}, {"send_hole", MiB}}) {
            ASSERT_EQ(statistics.steps.count(step), 1u) << step;
            EXPECT_EQ(statistics.steps.at(step).second, bytes) << step;
        }
    });
}

// First stage run by a script, which feeds records with the function it is given (false once the pipeline stopped)
// and may wait, change settings or stop the pipeline between them. It is given the manager and the count of records
// the last stage has given back.
class ScriptedFeeder : public PipelineWorker {
public:
    using Feed = std::function<bool(const std::vector<PObject>&)>;
    using Script = std::function<void(PipelineManager&, const Feed&, const std::atomic<int>& released)>;
    explicit ScriptedFeeder(Script script) : script(std::move(script)) {}
    void run() override
    {
        const Feed feedRecords = [this](const std::vector<PObject>& records) { return feed(records); };
        script(*m_manager, feedRecords, released);
    }

private:
    bool feed(const std::vector<PObject>& records)
    {
        for (const PObject& record : records) {
            auto* copy = new PObject(record);
            const auto release = [this](void* object) {
                deleteRecord(object);
                ++released;
            };
            if (!m_manager->push(copy, release)) {
                deleteRecord(copy);
                return false;
            }
            handover(copy);
        }
        return true;
    }
    const Script script;
    std::atomic<int> released{0};
};

// First stage: the records before, then `between` (which may wait, change settings or stop the pipeline), then the
// records after. `between` is given the manager and the count of records the last stage has given back.
class FeedInTwoParts : public ScriptedFeeder {
public:
    using Between = std::function<void(PipelineManager&, const std::atomic<int>& released)>;
    FeedInTwoParts(std::vector<PObject> before, Between between, std::vector<PObject> after)
        : ScriptedFeeder([before = std::move(before), between = std::move(between), after = std::move(after)](
                             PipelineManager& manager, const Feed& feed, const std::atomic<int>& released) {
              if (feed(before)) {
                  between(manager, released);
                  feed(after);
              }
          })
    {}
};

TEST_F(UploadWorkerTest, AStopMidImageAbortsAndRecordsWhereADedupResumeGoesOn)
{
    withOpenStream([&](service_test::Appliance&, Rest& rest, uint64_t) {
        startRun(4 * MiB, service_test::StreamToken);
        BackupRestoreEvent event = context.getEvent();
        event.using_dedup_resume = true;
        ASSERT_EQ(context.setEvent(event, false), 0);
        // Once the first block was written and reported, the stop the run job makes on a service stop.
        FeedInTwoParts feeder({block(kImage, 0, MiB, true, true)},
                              [&](PipelineManager& manager, const std::atomic<int>&) {
                                  EXPECT_TRUE(palisor::testing::eventually(
                                      [&] { return !rest.requestsTo("POST", kProgressRoute).empty(); }));
                                  manager.stop();
                              },
                              {});
        runPipeline(feeder);

        // An abort is not stored: the run job judges the stop itself. The open file is left as it is.
        EXPECT_EQ(context.getPipelineStatus(), "") << log.text();
        EXPECT_FALSE(log.contains("checkpoint for image")) << log.text();
        EXPECT_FALSE(log.contains("dedup_need_resume get stream progress failed"));
        const ResumeInfo resume = context.getResumeInfo();
        ASSERT_EQ(resume.image_info_map.count(kImage), 1u);
        EXPECT_EQ(resume.image_info_map.at(kImage).offset, MiB) << log.text();
        EXPECT_EQ(resume.image_info_map.at(kImage).checkpoint_number, 1u);
        EXPECT_FALSE(resume.content["image_infos"][kImage][0]["has_checkpoint"].asBool())
            << "the server committed none of the open file";
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
    });
}

// The stop comes while the server holds the open of the next image's file, and the open then fails: no file is open,
// so nothing is recorded and no error logged for it, and the image before keeps the record its checkpoint made.
TEST_F(UploadWorkerTest, AStopDuringTheNextImagesOpenLeavesTheCheckpointedImageAsItsCheckpointRecordedIt)
{
    constexpr const char* kOpenMethod = "/DedupEngine.Grpc.BackupService.V1.BackupStream/OpenFile";
    withOpenStream([&](service_test::Appliance& appliance, Rest&, uint64_t) {
        startRun(4 * MiB, service_test::StreamToken, true);
        BackupRestoreEvent event = context.getEvent();
        event.using_dedup_resume = true;
        ASSERT_EQ(context.setEvent(event, false), 0);
        auto& server = appliance.server();
        ScriptedFeeder feeder([&](PipelineManager& manager, const ScriptedFeeder::Feed& feed,
                                  const std::atomic<int>& released) {
            ASSERT_TRUE(feed({block(kImage, 0, MiB, true, true), block(kImage, MiB, MiB, true, true)}));
            ASSERT_TRUE(palisor::testing::eventually([&] { return released.load() == 2; }));
            server.hold(kOpenMethod);
            feed({block("D(xyz)", 0, MiB, true, true)});
            EXPECT_TRUE(palisor::testing::eventually([&] { return server.heldCalls(kOpenMethod) > 0; }));
            manager.stop();
            server.script(kOpenMethod,
                          {palisor::testing::Outcome::status(grpc::StatusCode::FAILED_PRECONDITION, "open refused")});
            server.release(kOpenMethod);
        });
        runPipeline(feeder);

        EXPECT_TRUE(
            log.contains("checkpoint for image '" + std::string(kStoredImage) + "' at " + std::to_string(2 * MiB)))
            << log.text();
        EXPECT_FALSE(log.contains("fail to checkpoint image")) << log.text();
        EXPECT_FALSE(log.contains("get stream progress failed")) << log.text();
        const ResumeInfo resume = context.getResumeInfo();
        ASSERT_EQ(resume.image_info_map.count(kImage), 1u);
        EXPECT_EQ(resume.image_info_map.at(kImage).offset, 2 * MiB) << log.text();
        EXPECT_EQ(resume.image_info_map.at(kImage).checkpoint_number, 1);
        EXPECT_TRUE(resume.content["image_infos"][kImage][0]["has_checkpoint"].asBool());
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
    });
}

// The management service answers the image's rename with a temporary error, and the service stops while the rename
// waits to try again: the stop ended the open, so the run is stopped, not failed, and logs no error of the open's own.
TEST_F(UploadWorkerTest, AStopThatEndsTheRenameOfTheFileToOpenStopsTheRun)
{
    withOpenStream([&](service_test::Appliance&, Rest& rest, uint64_t) {
        rest.setStanding("PATCH", kRenameRoute, Rest::json(Json::Value(Json::objectValue), 503));
        // The first wait of a second is one of the rename's retries.
        orvik::setSleepHook([](uint32_t microseconds) {
            if (microseconds == 1000 * 1000) {
                BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            }
        });
        startRun(4 * MiB, service_test::StreamToken);
        FeedInTwoParts feeder({block(kImage, 0, MiB, true, true)}, [](PipelineManager&, const std::atomic<int>&) {},
                              {});
        runPipeline(feeder);
        orvik::setSleepHook(nullptr);

        EXPECT_EQ(rest.requestsTo("PATCH", kRenameRoute).size(), 1u);
        EXPECT_EQ(context.getPipelineStatus(), "") << log.text();
        EXPECT_TRUE(log.contains("the stop ended the open of the next file")) << log.text();
        EXPECT_FALSE(log.contains("open file fail")) << log.text();
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
    });
}

TEST_F(UploadWorkerTest, AnEndCheckpointTheServerRefusesEndsTheRunAsItsErrorSays)
{
    const struct {
        const char* name;
        palisor::testing::Outcome answer;
        const char* status;
        const char* logged;
        // The server's text, and whether it is recorded as the backup's error.
        const char* text;
        bool recorded;
        // Where the resume record leaves the image: nothing was checkpointed, but a stream to be resumed keeps what
        // it has written.
        uint64_t resumeOffset;
    } rows[] = {
        {"a plain failure", palisor::testing::Outcome::status(grpc::StatusCode::FAILED_PRECONDITION, "commit refused"),
         "error", "failed to checkpoint file, throw: ", "commit refused", true, 0},
        {"the stream needs a resume", serverError("orvik::exception::server::NeedResume", "stream needs resume"),
         "dedup_need_resume", "stream need resume", "stream needs resume", false, 2 * MiB},
        {"the job is gone", serverError("orvik::exception::server::JobNotExist", "no such job"), "cancel",
         "Dedup job not exist, throw: ", "no such job", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        withOpenStream([&](service_test::Appliance& appliance, Rest&, uint64_t) {
            SystemDB::removeAllResumeInfo();
            SystemDB::removeAllSnapshot();
            startRun(2 * MiB, service_test::StreamToken);
            BackupRestoreEvent event = context.getEvent();
            event.using_dedup_resume = true;
            ASSERT_EQ(context.setEvent(event, false), 0);
            appliance.server().script(kCheckpointMethod, {row.answer});
            PObject volume;
            volume["log_interval"] = true;
            volume["volume_name"] = "/data";
            std::list<ClientLog> queued;
            ClientLogQueue::instance().takeRunningTaskLogs(queued);
            ListFeeder feeder({block(kImage, 0, MiB, true, true), block(kImage, MiB, MiB, false, false), volume});
            const size_t logBefore = log.text().size();
            runPipeline(feeder);

            const std::string logged = log.text().substr(logBefore);
            EXPECT_EQ(context.getPipelineStatus(), row.status) << logged;
            EXPECT_NE(logged.find(row.logged), std::string::npos);
            EXPECT_EQ(logged.find("fail to checkpoint image"), std::string::npos);
            const BackupErrorInfo error = context.getErrorInfo();
            EXPECT_EQ(error.error_msg.find(row.text) != std::string::npos, row.recorded) << error.error_msg;
            const ResumeInfo resume = context.getResumeInfo();
            ASSERT_EQ(resume.image_info_map.count(kImage), 1u);
            EXPECT_EQ(resume.image_info_map.at(kImage).offset, row.resumeOffset);
            // The volume's end is not logged for an image that was not checkpointed.
            queued.clear();
            ClientLogQueue::instance().takeRunningTaskLogs(queued);
            for (const ClientLog& entry : queued) {
                EXPECT_NE(entry.type, 7013);
            }
            EXPECT_FALSE(StreamHelperHolder::instance().get().first->hasOpenFile());
            EXPECT_NE(logged.find("BackupUploadWorker: stop"), std::string::npos);
        });
    }
}

// Data blocks of D(abc), 1 MiB each, over `size` bytes, and the image they make.
struct DataBlocks {
    explicit DataBlocks(uint64_t size)
    {
        for (uint64_t at = 0; at < size; at += MiB) {
            records.push_back(block(kImage, at, MiB, true, true));
            image += service_test::patterned(MiB, static_cast<uint32_t>(at + 7));
        }
    }
    std::vector<PObject> records;
    std::string image;
};

TEST_F(UploadWorkerTest, ARateTheStreamRefusesIsLoggedAndTheUploadGoesOn)
{
    withOpenStream([&](service_test::Appliance& appliance, Rest& rest, uint64_t sequenceId) {
        // 0 Mbit/s all day: the stream's limiter takes only positive rates.
        Json::Value refused;
        refused["bandwidth_type"] = 1;
        refused["bandwidth_rate"] = 0;
        refused["bandwidth_limit_range"] = false;
        RateLimiter::setLocalBandwidthConfig(refused);
        orvik::threads::setWallClock(orvik::threads::wallClockNow());
        startRun(3 * MiB, service_test::StreamToken);
        const DataBlocks data(3 * MiB);
        // The first block reports progress and reads the refused rate; once that was refused, a rate the stream
        // takes and the next report three seconds on, which goes once the first has answered.
        ScriptedFeeder feeder([&](PipelineManager&, const ScriptedFeeder::Feed& feed, const std::atomic<int>&) {
            ASSERT_TRUE(feed({data.records[0]}));
            EXPECT_TRUE(
                palisor::testing::eventually([&] { return log.contains("Invaild argument for rate limitation: "); }));
            Json::Value taken = refused;
            taken["bandwidth_rate"] = 20000;
            RateLimiter::setLocalBandwidthConfig(taken);
            orvik::threads::advanceWallClock(std::chrono::seconds(3));
            ASSERT_TRUE(feed({data.records[1]}));
            EXPECT_TRUE(
                palisor::testing::eventually([&] { return rest.requestsTo("POST", kProgressRoute).size() == 2; }));
            feed({data.records[2]});
        });
        runPipeline(feeder);

        ASSERT_EQ(context.getPipelineStatus(), "") << log.text();
        const std::string text = log.text();
        const size_t refusal = text.find("Invaild argument for rate limitation: ");
        ASSERT_NE(refusal, std::string::npos);
        EXPECT_NE(text.find("rate is not positive", refusal), std::string::npos) << "the limiter's own reason";
        EXPECT_EQ(text.find("Invaild argument for rate limitation: ", refusal + 1), std::string::npos)
            << "the second rate is taken";
        EXPECT_FALSE(log.contains("stream helper error"));
        // One report with the first block, one three seconds on; the clock stood still in between.
        EXPECT_EQ(rest.requestsTo("POST", kProgressRoute).size(), 2u);
        EXPECT_TRUE(
            log.contains("checkpoint for image '" + std::string(kStoredImage) + "' at " + std::to_string(3 * MiB)));
        EXPECT_TRUE(appliance.restored(kStoredImage, {sequenceId}) == data.image);
    });
}

TEST_F(UploadWorkerTest, APassedCheckpointPeriodCheckpointsAndReopensTheImageOnTheCheckpointedFile)
{
    withOpenStream([&](service_test::Appliance& appliance, Rest&, uint64_t sequenceId) {
        orvik::threads::setWallClock(orvik::threads::wallClockNow());
        startRun(3 * MiB, service_test::StreamToken);
        BackupRestoreEvent event = context.getEvent();
        event.checkpoint_period = 60;
        ASSERT_EQ(context.setEvent(event, false), 0);
        const DataBlocks data(3 * MiB);
        // The period passes once the first block is done: the file is checkpointed after the second.
        FeedInTwoParts feeder({data.records[0]},
                              [&](PipelineManager&, const std::atomic<int>& released) {
                                  EXPECT_TRUE(palisor::testing::eventually([&] { return released.load() == 1; }));
                                  orvik::threads::advanceWallClock(std::chrono::seconds(60));
                              },
                              {data.records[1], data.records[2]});
        runPipeline(feeder);

        ASSERT_EQ(context.getPipelineStatus(), "") << log.text();
        const std::string first = std::string(service_test::kImageDir) + "/D(abc)_{1}.img";
        const std::string second = std::string(service_test::kImageDir) + "/D(abc)_{2}.img";
        const std::string text = log.text();
        const size_t periodic = text.find("checkpoint for image '" + first + "' at " + std::to_string(2 * MiB));
        ASSERT_NE(periodic, std::string::npos) << text;
        EXPECT_NE(text.find("open file: " + second + " with base version: " + first, periodic), std::string::npos);
        EXPECT_NE(text.find("checkpoint for image '" + second + "' at " + std::to_string(3 * MiB), periodic),
                  std::string::npos);
        const ResumeInfo resume = context.getResumeInfo();
        EXPECT_EQ(resume.image_info_map.at(kImage).checkpoint_number, 2u);
        EXPECT_EQ(resume.image_info_map.at(kImage).offset, 3 * MiB);
        // The first file holds what was written up to its checkpoint, closed at the image's length; the second,
        // on it, reads back whole.
        const auto stored = appliance.service().file(first);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->eofSize, static_cast<int64_t>(3 * MiB));
        uint64_t written = 0;
        for (const auto& segment : stored->segments) {
            written = std::max<uint64_t>(written, segment.getEndOffset());
        }
        EXPECT_EQ(written, 2 * MiB);
        EXPECT_TRUE(appliance.restored(second, {sequenceId}) == data.image);
    });
}

// An appliance that thinks long before it answers a progress report: a report held so is out until the test lets it
// go, longer than any wait of the test.
Rest::Answer heldReportAnswer()
{
    Rest::Answer answer = Rest::json(Json::Value(Json::objectValue));
    answer.delay = std::chrono::seconds(15);
    return answer;
}

TEST_F(UploadWorkerTest, BlocksFlowWhileAProgressReportIsOutAndTheNextGoesOnceItHasAnswered)
{
    withOpenStream([&](service_test::Appliance&, Rest& rest, uint64_t) {
        rest.script("POST", kProgressRoute, {heldReportAnswer()});
        orvik::threads::setWallClock(orvik::threads::wallClockNow());
        const uint64_t blockLength = 64 * 1024;
        startRun(64 * MiB, service_test::StreamToken);
        const auto reports = [&] { return rest.requestsTo("POST", kProgressRoute).size(); };
        ScriptedFeeder feeder([&](PipelineManager&, const ScriptedFeeder::Feed& feed,
                                  const std::atomic<int>& released) {
            int fed = 0;
            // The next block, and whether the last stage has given it back.
            const auto feedOne = [&] {
                if (!feed({block(kImage, fed * blockLength, blockLength, true, true)})) {
                    return false;
                }
                ++fed;
                return palisor::testing::eventually([&] { return released.load() == fed; });
            };
            // The first block sends the first report; every block after it comes 3 s on and reads another.
            bool flowing = feedOne();
            // It is out once the appliance holds it.
            const bool out = palisor::testing::eventually([&] { return reports() == 1; });
            for (int i = 0; out && flowing && i < 4; ++i) {
                orvik::threads::advanceWallClock(std::chrono::seconds(3));
                flowing = feedOne();
            }
            const size_t whileOut = reports();
            rest.releaseDelayed();
            ASSERT_TRUE(out);
            ASSERT_TRUE(flowing) << released.load() << " of " << fed << " blocks given back while the report was out";
            EXPECT_EQ(whileOut, 1u) << "a report went while one was out";
            // Once it has answered, the one read last goes without waiting for a block: 12 s have passed.
            EXPECT_TRUE(palisor::testing::eventually([&] { return reports() == 2; }));
            // Then one per 3 s of the clock, not one per block.
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(feedOne());
            }
            EXPECT_EQ(reports(), 2u);
            orvik::threads::advanceWallClock(std::chrono::seconds(3));
            EXPECT_TRUE(feedOne());
            EXPECT_TRUE(palisor::testing::eventually([&] { return reports() == 3; }));
        });
        runPipeline(feeder);
        EXPECT_EQ(context.getPipelineStatus(), "") << log.text();
    });
}

TEST_F(UploadWorkerTest, AStopEndsTheRunWithAProgressReportStillOut)
{
    withOpenStream([&](service_test::Appliance&, Rest& rest, uint64_t) {
        rest.script("POST", kProgressRoute, {heldReportAnswer()});
        startRun(4 * MiB, service_test::StreamToken);
        FeedInTwoParts feeder(
            {block(kImage, 0, MiB, true, true)},
            [&](PipelineManager& manager, const std::atomic<int>&) {
                EXPECT_TRUE(
                    palisor::testing::eventually([&] { return !rest.requestsTo("POST", kProgressRoute).empty(); }));
                manager.stop();
                EXPECT_TRUE(palisor::testing::eventually([&] { return log.contains("BackupUploadWorker: stop"); }))
                    << "the stop waited on the report out";
            },
            {});
        runPipeline(feeder);
        // The worker is gone before the appliance answers the report it left out.
        rest.releaseDelayed();
        EXPECT_EQ(context.getPipelineStatus(), "") << log.text();
    });
}

// The worker freezes, as one stuck in the kernel on a failing disk does, and the service stops while the image's open
// waits for the worker's answer. At the stop's bound the stream gives the worker up and ends it with one WARNING; the
// open that fails on the stream given up ends the run as the stop's, an abort, with no error logged or recorded.
TEST_F(UploadWorkerTest, AnOpenOnAWorkerTheStopGaveUpEndsTheRunAsTheStops)
{
    withOpenStream([&](service_test::Appliance&, Rest&, uint64_t) {
        std::vector<pid_t> workers;
        for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
            if (child.name == DedupAgent::WORKER_BIN_NAME) {
                workers.push_back(child.pid);
            }
        }
        ASSERT_EQ(workers.size(), 1u);
        startRun(4 * MiB, service_test::StreamToken);
        ScriptedFeeder feeder([&](PipelineManager&, const ScriptedFeeder::Feed& feed, const std::atomic<int>&) {
            ASSERT_EQ(::kill(workers.front(), SIGSTOP), 0);
            ASSERT_TRUE(feed({block(kImage, 0, MiB, true, true)}));
            ASSERT_TRUE(palisor::testing::eventually([&] { return log.contains("open file: "); })) << log.text();
            // As the service's stop does.
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            DedupAgent::Backup::StreamAction::enableTransferAborted();
        });
        runPipeline(feeder);

        EXPECT_EQ(context.getPipelineStatus(), "") << log.text();
        EXPECT_EQ(context.getErrorInfo().exception, "") << log.text();
        EXPECT_TRUE(log.contains("the stop ended the open file: ")) << log.text();
        EXPECT_EQ(palisor::testing::countOf(log.text(), "within 8 s of the stop"), 1u) << log.text();
        EXPECT_FALSE(log.contains("failed to open file")) << log.text();
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
        for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(::getpid())) {
            EXPECT_NE(child.pid, workers.front()) << "the worker is ended";
        }
    });
}

} // namespace
