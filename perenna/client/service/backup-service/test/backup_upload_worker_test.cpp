// The upload stage writing into a real PalisorProxy child and the stateful loopback backup server, the stored
// image read back with the agent library's restorer. Not in the threaded list: the sanitizer cannot see gRPC's own
// synchronisation.
#include "support/upload_worker_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <thread>

#include "perenna-client/protocol/errors.h"
#include "system-db/client_log_queue.h"

namespace {

using namespace upload_test;

TEST_F(UploadWorkerTest, AFileWithHolesIsStoredAndReadsBackEqual)
{
    service_test::inAppliance([&](service_test::Appliance& appliance) {
        const palisor::testing::TempDir root;
        const auto helper = StreamHelperHolder::instance().acquire(service_test::Account, service_test::StreamToken,
                                                                   service_test::PrivateKey, service_test::DeviceToken);
        bool created = false;
        helper->prepareRepository(root.path(), created);
        const uint64_t sequenceId = appliance.service().lastCommitId();
        helper->createStream(std::make_shared<DedupAgent::CryptoKeyStore>(), appliance.certificate());
        ASSERT_TRUE(helper->waitStreamInit(1000, -1));
        Rest rest;
        useRest(rest);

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
        // The first block record reports progress.
        const auto reports = rest.requestsTo("POST", kProgressRoute);
        ASSERT_FALSE(reports.empty());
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
    service_test::inAppliance([&](service_test::Appliance& appliance) {
        const palisor::testing::TempDir root;
        const auto helper = StreamHelperHolder::instance().acquire(service_test::Account, service_test::StreamToken,
                                                                   service_test::PrivateKey, service_test::DeviceToken);
        bool created = false;
        helper->prepareRepository(root.path(), created);
        helper->createStream(std::make_shared<DedupAgent::CryptoKeyStore>(), appliance.certificate());
        ASSERT_TRUE(helper->waitStreamInit(1000, -1));
        Rest rest;
        useRest(rest);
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

// First stage: one block of D(abc), then, once `written` holds, the stop the run job makes on a service stop.
class StopAfterFirstBlock : public PipelineWorker {
public:
    explicit StopAfterFirstBlock(std::function<bool()> written) : written(std::move(written)) {}
    void run() override
    {
        auto* copy = new PObject(block(kImage, 0, MiB, true, true));
        if (!m_manager->push(copy, freeRecord)) {
            freeRecord(copy);
            return;
        }
        handover(copy);
        while (!written()) {
            std::this_thread::yield();
        }
        m_manager->stop();
    }
    const std::function<bool()> written;
};

TEST_F(UploadWorkerTest, AStopMidImageAbortsAndRecordsWhereADedupResumeGoesOn)
{
    service_test::inAppliance([&](service_test::Appliance& appliance) {
        const palisor::testing::TempDir root;
        const auto helper = StreamHelperHolder::instance().acquire(service_test::Account, service_test::StreamToken,
                                                                   service_test::PrivateKey, service_test::DeviceToken);
        bool created = false;
        helper->prepareRepository(root.path(), created);
        helper->createStream(std::make_shared<DedupAgent::CryptoKeyStore>(), appliance.certificate());
        ASSERT_TRUE(helper->waitStreamInit(1000, -1));
        Rest rest;
        useRest(rest);
        startRun(4 * MiB, service_test::StreamToken);
        BackupRestoreEvent event = context.getEvent();
        event.using_dedup_resume = true;
        ASSERT_EQ(context.setEvent(event, false), 0);
        StopAfterFirstBlock feeder([&] { return !rest.requestsTo("POST", kProgressRoute).empty(); });
        runPipeline(feeder);

        // An abort is not stored: the run job judges the stop itself. The open file is left as it is.
        EXPECT_EQ(context.getPipelineStatus(), "") << log.text();
        EXPECT_FALSE(log.contains("checkpoint for image")) << log.text();
        EXPECT_FALSE(log.contains("dedup_need_resume get stream progress failed"));
        const ResumeInfo resume = context.getResumeInfo();
        ASSERT_EQ(resume.image_info_map.count(kImage), 1u);
        EXPECT_EQ(resume.image_info_map.at(kImage).offset, MiB) << log.text();
        EXPECT_EQ(resume.image_info_map.at(kImage).checkpoint_number, 1u);
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
    });
}

} // namespace
