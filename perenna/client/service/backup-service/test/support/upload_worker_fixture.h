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

#include "event-handlers/backup/pipeline/backup_upload_worker.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/protocol/sender.h"
#include "pipeline_manager.h"
#include "stream_appliance.h"
#include "system-db/system_db.h"
#include "utility/backup_data_manager.h"
#include "utility/stream_helper_holder.h"

namespace upload_test {

using Rest = palisor::testing::LoopbackManagementRest;
using service_test::MiB;

constexpr const char* kRenameRoute = "/agent-backup/v1/agent/target-object";
constexpr const char* kSpecRoute = "/agent-backup/v2/agent/device-spec";
constexpr const char* kProgressRoute = "/agent-backup/v1/device/0/progress";
constexpr const char* kImage = "D(abc)";
constexpr const char* kStoredImage = "1234/dev-1/data-9/D(abc)_{1}.img";
constexpr uint64_t kTask = 31;
constexpr uint64_t kChunk = MiB;

inline void freeRecord(void* object)
{
    delete static_cast<PObject*>(object);
}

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
                auto* record = new PObject;
                (*record)["image_uuid"] = std::string(kImage);
                (*record)["offset"] = static_cast<uint64_t>(at);
                (*record)["length"] = length;
                (*record)["used"] = inData;
                (*record)["changed"] = inData;
                if (inData) {
                    std::string bytes(length, '\0');
                    EXPECT_EQ(::pread(fd, bytes.data(), length, at), static_cast<ssize_t>(length));
                    (*record)["buffer"].binary().assign(bytes.data(), static_cast<uint32_t>(length));
                }
                if (!m_manager->push(record, freeRecord)) {
                    freeRecord(record);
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

// First stage: copies of the given records, in order.
class ListFeeder : public PipelineWorker {
public:
    explicit ListFeeder(std::vector<PObject> records) : records(std::move(records)) {}
    void run() override
    {
        for (const PObject& record : records) {
            auto* copy = new PObject(record);
            if (!m_manager->push(copy, freeRecord)) {
                freeRecord(copy);
                return;
            }
            handover(copy);
        }
    }
    const std::vector<PObject> records;
};

inline PObject block(const std::string& image, uint64_t offset, uint64_t length, bool used, bool changed)
{
    PObject record;
    record["image_uuid"] = image;
    record["offset"] = offset;
    record["length"] = length;
    record["used"] = used;
    record["changed"] = changed;
    if (used && changed) {
        const std::string bytes = service_test::patterned(length, static_cast<uint32_t>(offset + 7));
        record["buffer"].binary().assign(bytes.data(), static_cast<uint32_t>(length));
    }
    return record;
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
        StreamHelperHolder::instance().reset();
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        BackupDataManager::getInstance().reset();
        SystemDB::deinitialize();
    }

    // The management service for the renames, the device specification and the progress reports; after a stream
    // was created, since the stream finds its server through the same address. Made in the appliance's process.
    static void useRest(Rest& rest)
    {
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
        rest.setStanding("PATCH", kRenameRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", kProgressRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", kSpecRoute, Rest::json(Json::Value(Json::objectValue)));
    }

    // A backup of image D(abc) of the given length from its start, without a base image, under the stream token;
    // with a second image D(xyz) resumed at 1 MiB after one checkpointed file.
    void startRun(uint64_t length, const std::string& streamToken, bool withResumedImage = false)
    {
        SnapshotInfo snapshot;
        snapshot.main_account_id = "1234";
        snapshot.device_identifier = "dev-1";
        snapshot.data_uuid = "data-9";
        snapshot.base_images["D(abc).img"] = BaseImageInfo();
        DiskImage disk;
        disk.image_name = "D(abc).img";
        disk.need_upload = true;
        snapshot.disk_images = {disk};
        ImageLengthInfo spec;
        spec.image_name = "1234/dev-1/data-9/D(abc).img";
        spec.length = length;
        snapshot.device_spec.images = {spec};
        if (withResumedImage) {
            snapshot.base_images["D(xyz).img"] = BaseImageInfo();
            disk.image_name = "D(xyz).img";
            snapshot.disk_images.push_back(disk);
            spec.image_name = "1234/dev-1/data-9/D(xyz).img";
            snapshot.device_spec.images.push_back(spec);
        }
        int64_t id = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        snapshot.id = static_cast<uint64_t>(id);
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        BackupRestoreEvent event;
        event.id = 1;
        event.running_task_id = kTask;
        event.version_uuid = "ver-1";
        event.result_uuid = "result-1";
        event.dedup_stream_token = streamToken;
        event.checkpoint_period = 2147483647;
        ASSERT_EQ(context.setEvent(event, false), 0);
        ResumeInfo resume;
        resume.running_task_id = kTask;
        resume.image_info_map[kImage] = ResumeImageInfo();
        if (withResumedImage) {
            ResumeImageInfo resumed;
            resumed.open_number = 1;
            resumed.checkpoint_number = 1;
            resumed.offset = MiB;
            resume.image_info_map["D(xyz)"] = resumed;
        }
        resume.content["image_infos"] = Json::Value(Json::objectValue);
        ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
        ASSERT_TRUE(context.loadResumeInfo(kTask));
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
