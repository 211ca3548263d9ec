// The upload stage's test fixture: a real system database and backup context of one image backup, first stages
// that feed records, a pipeline run to its end, and the management service's REST stand-in for the renames and
// progress reports.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "backup_run_rows.h"
#include "event-handlers/backup/pipeline/backup_upload_worker.h"
#include "helper/stream_helper_holder.h"
#include "list_feeder.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/logger.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"
#include "pipeline_manager.h"
#include "rest_api.h"
#include "state/backup_data_manager.h"
#include "stream_appliance.h"
#include "system-db/system_db.h"

namespace upload_test {

using Rest = palisor::testing::LoopbackManagementRest;
using service_test::MiB;

constexpr const char* kRenameRoute = "/agent-backup/v1/agent/target-object";
constexpr const char* kSpecRoute = "/agent-backup/v2/agent/device-spec";
constexpr const char* kProgressRoute = "/agent-backup/v1/device/0/progress";
constexpr const char* kCheckpointMethod = "/DedupEngine.Grpc.BackupService.V1.BackupStream/Checkpoint";
constexpr const char* kImage = "D(abc)";
constexpr const char* kStoredImage = "1234/dev-1/data-9/D(abc)_{1}.img";
constexpr uint64_t kTask = 31;
constexpr uint64_t kChunk = MiB;

// First stage: the file as block records of at most 1 MiB, its data ranges used and changed with their bytes, its
// holes unused and without bytes.
class SparseFileFeeder : public PipelineWorker {
public:
    explicit SparseFileFeeder(std::string path) : path(std::move(path)) {}
    void run() override
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        for (off_t at = 0; at < size;) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            const bool inData = data == at;
            const off_t end = inData ? ::lseek(fd, at, SEEK_HOLE) : (data < 0 ? size : data);
            for (; at < end; at += static_cast<off_t>(kChunk)) {
                const uint64_t length = std::min<uint64_t>(kChunk, static_cast<uint64_t>(end - at));
                std::string bytes;
                if (inData) {
                    bytes.resize(length);
                    EXPECT_EQ(::pread(fd, bytes.data(), length, at), static_cast<ssize_t>(length));
                }
                auto* record =
                    new PObject(blockRecord(kImage, static_cast<uint64_t>(at), length, inData, inData, bytes));
                if (!m_manager->push(record, deleteRecord)) {
                    deleteRecord(record);
                    ::close(fd);
                    return;
                }
                handover(record);
            }
            at = end;
        }
        ::close(fd);
    }
    const std::string path;
};

// A failed status whose message is the server's error record of the exception `name`.
inline palisor::testing::Outcome serverError(const std::string& name, const std::string& message)
{
    Json::Value record(Json::objectValue);
    record["name"] = name;
    record["error_code"] = 0;
    record["error_params"] = Json::Value(Json::objectValue);
    record["error_msg"] = message;
    return palisor::testing::Outcome::error(grpc::StatusCode::FAILED_PRECONDITION, record);
}

// Changed data are patterned after the offset.
inline PObject block(const std::string& image, uint64_t offset, uint64_t length, bool used, bool changed)
{
    return blockRecord(image, offset, length, used, changed,
                       used && changed ? service_test::patterned(length, static_cast<uint32_t>(offset + 7)) : "");
}

// First stage that hands on nothing and ends when the pipeline stops, or at once.
class IdleFeeder : public PipelineWorker {
public:
    explicit IdleFeeder(bool waitForStop) : waitForStop(waitForStop) {}
    void run() override
    {
        while (waitForStop && !m_manager->isStopped()) {
            std::this_thread::yield();
        }
    }
    const bool waitForStop;
};

class UploadWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupDataManager::getInstance().reset();
    }
    void TearDown() override
    {
        orvik::threads::setWallClock(std::nullopt);
        StreamHelperHolder::instance().reset();
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        BackupDataManager::getInstance().reset();
        SystemDB::deinitialize();
    }

    // The management service for the renames, the device specification and the progress reports; after a stream
    // was created, since the stream finds its server through the same address. Made in the appliance's process.
    static void useRest(Rest& rest)
    {
        palisor::testing::signInTo(rest);
        rest.setStanding("PATCH", kRenameRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", kProgressRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", kSpecRoute, Rest::json(Json::Value(Json::objectValue)));
    }

    // A backup of image D(abc) of the given length from its start, without a base image, under the stream token;
    // with a second image D(xyz) resumed at 1 MiB after one checkpointed file.
    void startRun(uint64_t length, const std::string& streamToken, bool withResumedImage = false)
    {
        SnapshotInfo snapshot = service_test::deviceSnapshot();
        service_test::addImage(snapshot, "D(abc).img", length);
        if (withResumedImage) {
            service_test::addImage(snapshot, "D(xyz).img", length);
        }
        BackupRestoreEvent event = service_test::backupEvent(kTask);
        event.result_uuid = "result-1";
        event.dedup_stream_token = streamToken;
        event.checkpoint_period = 2147483647;
        service_test::storeRun(context, snapshot, event);
        ResumeInfo resume;
        resume.image_info_map[kImage] = ResumeImageInfo();
        if (withResumedImage) {
            ResumeImageInfo resumed;
            resumed.open_number = 1;
            resumed.checkpoint_number = 1;
            resumed.offset = MiB;
            resume.image_info_map["D(xyz)"] = resumed;
        }
        service_test::storeResume(context, kTask, resume);
    }

    // The appliance with an open stream of the test's token and the management service's REST stand-in; the body
    // is given the commit id the stream starts from.
    template <typename Body> void withOpenStream(Body body)
    {
        service_test::inAppliance([&](service_test::Appliance& appliance) {
            const palisor::testing::TempDir root;
            const auto helper = StreamHelperHolder::instance().acquire(
                service_test::Account, service_test::StreamToken, service_test::PrivateKey, service_test::DeviceToken);
            bool created = false;
            helper->prepareRepository(root.path(), created);
            const uint64_t sequenceId = appliance.service().lastCommitId();
            helper->createStream(std::make_shared<DedupAgent::CryptoKeyStore>(), appliance.certificate());
            ASSERT_TRUE(helper->waitStreamInit(1000, -1));
            Rest rest;
            useRest(rest);
            body(appliance, rest, sequenceId);
        });
    }

    // Runs the feeder and the upload stage to their end, then the worker is gone.
    void runPipeline(PipelineWorker& feeder, bool stopOnceStarted = false)
    {
        BackupUploadWorker upload(&context);
        PipelineManager manager;
        manager.addWorker(&feeder);
        manager.addWorker(&upload);
        manager.setMaxProcessingObjects(50);
        manager.process();
        if (stopOnceStarted) {
            while (!log.contains("Checkpoint period is")) {
                std::this_thread::yield();
            }
            manager.stop();
        }
        // As the run job does: a stage that ended leaves a producer nobody drains.
        while (!manager.isFinished()) {
            if (upload.isThreadFinished()) {
                manager.stop();
            }
            std::this_thread::yield();
        }
    }

    palisor::testing::CapturedLog<Logger> log;
    palisor::testing::TempDir dir;
    BackupContext context;
};

} // namespace upload_test
