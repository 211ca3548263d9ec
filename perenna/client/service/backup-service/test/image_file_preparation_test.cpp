// Image-file preparation over a real system database, the server calls on the management service's REST stand-in.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "helper/image_files.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "records/image_helper.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "support/backup_run_rows.h"
#include "support/rest_api.h"
#include "support/simulated_passes.h"
#include "support/state_only_stream.h"
#include "system-db/system_db.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;

constexpr const char* kRenameRoute = "/agent-backup/v1/agent/target-object";
constexpr const char* kSpecRoute = "/agent-backup/v2/agent/device-spec";
constexpr const char* kDir = service_test::kImageDir;
constexpr uint64_t kTask = 31;

// The stream's side of the exchange: what was opened, and a checkpoint with fixed counts.
class RecordingStream : public service_test::StateOnlyStream {
public:
    RecordingStream() : StateOnlyStream("1234", "token", "key", "device") {}

    struct Open {
        std::string path;
        std::string base;
        bool withBase;
        bool resume;
    };

    void openFile(const std::string& path, const std::string& base, bool withBase, bool resume) override
    {
        opens.push_back({path, base, withBase, resume});
    }
    void checkpoint(uint64_t size, const std::string& text, uint64_t& transfer, uint64_t& dedup) override
    {
        closes.emplace_back(size, text);
        transfer = 700;
        dedup = 300;
    }
    bool getStatistics(Json::Value& out) override
    {
        out["transferred_size"] = Json::UInt64(90);
        out["post_deduped_size"] = Json::UInt64(80);
        out["compressed_data_size"] = Json::UInt64(70);
        return true;
    }

    std::vector<Open> opens;
    std::vector<std::pair<uint64_t, std::string>> closes;
};

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

class ImageFilePreparationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        palisor::testing::signInTo(rest);
        rest.setStanding("PATCH", kRenameRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", kSpecRoute, Rest::json(Json::Value(Json::objectValue)));
    }
    void TearDown() override
    {
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        SystemDB::deinitialize();
    }

    // A running backup of image D(abc) on the previous backup's base, at the given resume point.
    void startRun(int32_t openNumber, int32_t checkpointNumber, uint64_t offset,
                  const std::string& baseName = "D(abc).img")
    {
        SnapshotInfo snapshot = service_test::deviceSnapshot();
        BaseImageInfo base;
        base.image_path = "1234/dev-1/data-0/D(abc)_{7}.img";
        service_test::addImage(snapshot, baseName, 0, base);
        snapshot.base_images["D(zzz).img"] = BaseImageInfo();
        snapshot.oracle_info["sid"] = "ORCL";
        service_test::storeRun(context, snapshot, service_test::backupEvent(kTask));

        ResumeInfo resume;
        ResumeImageInfo image;
        image.open_number = openNumber;
        image.checkpoint_number = checkpointNumber;
        image.offset = offset;
        resume.image_info_map["D(abc)"] = image;
        service_test::storeResume(context, kTask, resume);
    }

    std::string storedBaseNames()
    {
        SnapshotInfo stored;
        EXPECT_EQ(SystemDB::getSnapshotByID(static_cast<int64_t>(context.getSnapshotInfo().id), stored), 0);
        std::string names;
        for (const auto& [name, image] : stored.base_images) {
            names += name + ";";
        }
        return names;
    }

    ResumeImageInfo storedImage()
    {
        ResumeInfo stored;
        EXPECT_EQ(SystemDB::getResumeInfo(kTask, stored), 0);
        return stored.image_info_map["D(abc)"];
    }

    palisor::testing::CapturedLog<Logger> log;
    palisor::testing::TempDir dir;
    Rest rest;
    BackupContext context;
    RecordingStream stream;
};

TEST_F(ImageFilePreparationTest, OpenModes)
{
    const std::string dir(kDir);
    const struct {
        const char* name;
        int32_t mode;
        int32_t open;
        int32_t checkpoint;
        uint64_t offset;
        std::string path;
        std::string base;
        bool withBase;
        bool renamed;        // the server and the device specification learn the new name
        bool answeredBefore; // the file's open was answered in an earlier run, which made its entry
    } cases[] = {
        {"on the base image", 2, 0, 0, 0, dir + "/D(abc)_{1}.img", "1234/dev-1/data-0/D(abc)_{7}.img", true, true,
         false},
        {"after a checkpoint", 0, 3, 3, 0, dir + "/D(abc)_{4}.img", dir + "/D(abc)_{3}.img", true, true, false},
        {"resumed at an offset", 1, 2, 2, 4096, dir + "/D(abc)_{3}.img", dir + "/D(abc)_{2}.img", false, true, false},
        {"resumed after a later open", 1, 3, 2, 4096, dir + "/D(abc)_{4}.img", dir + "/D(abc)_{2}.img", true, true,
         false},
        {"deduplication resume", 3, 4, 4, 8192, dir + "/D(abc)_{4}.img", "1234/dev-1/data-0/D(abc)_{7}.img", false,
         false, true},
        // The service ended before the server answered the file's first open.
        {"deduplication resume of a file never answered", 3, 1, 0, 0, dir + "/D(abc)_{1}.img",
         "1234/dev-1/data-0/D(abc)_{7}.img", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemDB::removeAllResumeInfo();
        SystemDB::removeAllSnapshot();
        startRun(c.open, c.checkpoint, c.offset);
        if (c.answeredBefore) {
            Json::Value earlier(Json::objectValue);
            earlier["image_path"] = c.path;
            earlier["has_checkpoint"] = true;
            ASSERT_TRUE(context.appendResumeContent(earlier));
        }
        stream.opens.clear();
        const size_t renamesBefore = rest.requestsTo("PATCH", kRenameRoute).size();

        EXPECT_EQ(ImageHelper::prepareImageFile(stream, context, "D(abc)", c.mode), c.path);
        ASSERT_EQ(stream.opens.size(), 1u);
        EXPECT_EQ(stream.opens[0].path, c.path);
        EXPECT_EQ(stream.opens[0].base, c.base);
        EXPECT_EQ(stream.opens[0].withBase, c.withBase);
        EXPECT_EQ(stream.opens[0].resume, c.mode == 3);

        const auto renames = rest.requestsTo("PATCH", kRenameRoute);
        EXPECT_EQ(renames.size() - renamesBefore, c.renamed ? 1u : 0u);
        const Json::Value images = context.getResumeInfo().content["image_infos"]["D(abc)"];
        if (c.renamed) {
            const Json::Value rename = parse(renames.back().body);
            EXPECT_EQ(rename["version_uuid"], "ver-1");
            EXPECT_EQ(rename["uuid"], dir + "/D(abc).img");
            EXPECT_EQ(rename["renamed_uuid"], c.path);
            EXPECT_EQ(storedImage().open_number, c.open + 1);
            EXPECT_EQ(storedBaseNames(), ImageHelper::getImageName(c.path) + ";D(zzz).img;");
        } else {
            EXPECT_EQ(storedImage().open_number, c.open);
        }
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0]["image_path"], c.path);
        // The file's entry is made once, at the first answered open, and counts from its resume point.
        EXPECT_EQ(images[0]["has_checkpoint"].asBool(), c.answeredBefore);
        if (!c.answeredBefore) {
            EXPECT_EQ(images[0]["base_path"], c.base);
            EXPECT_EQ(images[0]["start_offset"].asUInt64(), c.offset);
        }
    }
    const Json::Value spec = parse(rest.requestsTo("POST", kSpecRoute).back().body);
    EXPECT_EQ(spec["running_task_id"].asUInt64(), kTask);
    EXPECT_EQ(spec["db_info"]["oracle_info"]["sid"], "ORCL");
    EXPECT_NE(rest.requestsTo("POST", kSpecRoute).back().body.find(std::string(kDir) + "/D(abc)_{4}.img"),
              std::string::npos);
}

TEST_F(ImageFilePreparationTest, RefusedOpensTouchNothing)
{
    startRun(3, 2, 0);
    EXPECT_EQ(ImageHelper::prepareImageFile(stream, context, "D(abc)", 0), "");
    EXPECT_TRUE(log.contains("previous file should be checkpoint success !!!"));
    EXPECT_TRUE(log.contains("image_uuid D(abc), previous_open_number 3, checkpoint_number 2"));
    EXPECT_EQ(ImageHelper::prepareImageFile(stream, context, "D(nope)", 2), "");
    EXPECT_TRUE(log.contains("fail to find image_uuid 'D(nope)' in image_info_map"));
    EXPECT_TRUE(stream.opens.empty());
    EXPECT_TRUE(rest.requests().empty());

    SystemDB::removeAllResumeInfo();
    SystemDB::removeAllSnapshot();
    startRun(0, 0, 0, "D(other).img");
    EXPECT_EQ(ImageHelper::prepareImageFile(stream, context, "D(abc)", 2), "");
    EXPECT_TRUE(log.contains(
        "fail to find image_uuid 'D(abc)' in base_images, uuids in base images { D(other).img, D(zzz).img }"));
    EXPECT_EQ(storedImage().open_number, 0);
}

TEST_F(ImageFilePreparationTest, TimeSkewIsRetriedThenTheRenameGoesThrough)
{
    startRun(0, 0, 0);
    rest.script("PATCH", kRenameRoute,
                {Rest::json(parse(R"({"message": "invalid date string"})"), 403),
                 Rest::json(parse(R"({"message": "invalid date string"})"), 403)});
    const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    EXPECT_EQ(ImageHelper::prepareImageFile(stream, context, "D(abc)", 2), std::string(kDir) + "/D(abc)_{1}.img");
    EXPECT_EQ(rest.requestsTo("PATCH", kRenameRoute).size(), 3u);
    EXPECT_EQ(rest.requestsTo("POST", kSpecRoute).size(), 1u);
    EXPECT_TRUE(log.contains("encounter time skew error"));
    // Two back-offs: 2 to 4 and 4 to 6 one-second sleeps.
    const size_t slept = sleeps.requested().size();
    EXPECT_GE(slept, 6u);
    EXPECT_LE(slept, 10u);
}

TEST_F(ImageFilePreparationTest, ARejectedRenameLeavesTheLocalRowAndIsDoneAgainNextTime)
{
    startRun(0, 0, 0);
    const std::string oldPath = std::string(kDir) + "/D(abc).img";
    const std::string newPath = std::string(kDir) + "/D(abc)_{1}.img";
    rest.script("PATCH", kRenameRoute, {Rest::json(parse(R"({"message": "no"})"), 409)});
    EXPECT_FALSE(ImageHelper::updateDeviceSpec(context, oldPath, newPath));
    EXPECT_EQ(storedBaseNames(), "D(abc).img;D(zzz).img;");
    EXPECT_TRUE(rest.requestsTo("POST", kSpecRoute).empty());

    // The device specification upload fails for good as well: still nothing local.
    rest.script("POST", kSpecRoute, {Rest::json(parse(R"({"message": "gone"})"), 404)});
    EXPECT_FALSE(ImageHelper::updateDeviceSpec(context, oldPath, newPath));
    EXPECT_EQ(storedBaseNames(), "D(abc).img;D(zzz).img;");

    EXPECT_TRUE(ImageHelper::updateDeviceSpec(context, oldPath, newPath));
    EXPECT_EQ(rest.requestsTo("PATCH", kRenameRoute).size(), 3u);
    EXPECT_EQ(storedBaseNames(), "D(abc)_{1}.img;D(zzz).img;");
    // Equal paths: no call.
    EXPECT_TRUE(ImageHelper::updateDeviceSpec(context, newPath, newPath));
    EXPECT_EQ(rest.requests().size(), 5u);
}

TEST_F(ImageFilePreparationTest, ServerCallsEndAtTheStopFlagOrAFinalAnswer)
{
    const struct {
        int status;
        const char* body;
        size_t calls;
        const char* line;
    } cases[] = {
        {403, R"({"message": "public key is in blacklist"})", 1, "account been suspended"},
        {400, R"({"message": "bad"})", 1, "exception: "},
        {503, R"({"message": "busy"})", 3, "exception: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        rest.setStanding("POST", kSpecRoute, Rest::json(parse(c.body), c.status));
        const size_t before = rest.requestsTo("POST", kSpecRoute).size();
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        // A temporary error is retried until the service stops, here during the third back-off.
        static std::atomic<int> sleepsLeft;
        sleepsLeft = 2 + 4 + 1;
        orvik::setSleepHook([](uint32_t) {
            if (--sleepsLeft == 0) {
                BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            }
        });
        EXPECT_FALSE(ImageHelper::uploadSnapshotInfo(kTask, Json::Value(), Json::Value(), Json::Value()));
        orvik::setSleepHook(nullptr);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        const size_t calls = rest.requestsTo("POST", kSpecRoute).size() - before;
        if (c.calls == 3) {
            EXPECT_GE(calls, 2u);
            EXPECT_LE(calls, 3u);
        } else {
            EXPECT_EQ(calls, c.calls);
        }
        EXPECT_TRUE(log.contains(c.line));
    }
}

// Once the process is ending, the rename and the device-specification upload end at once: nothing is sent or tried
// again after a back-off, and no error is logged, since the stop failed nothing.
TEST_F(ImageFilePreparationTest, ServerCallsTheProcessEndEndsAreNoFailure)
{
    const std::atomic<bool> ending{true};
    palisor::testing::signInTo(rest, "access-token-1", &ending);
    const size_t sent = rest.requests().size();
    const size_t logBefore = log.text().size();
    // Bounds a back-off loop that would otherwise go on until the stop flag.
    static std::atomic<int> backOffs;
    backOffs = 0;
    orvik::setSleepHook([](uint32_t) {
        if (++backOffs == 8) {
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        }
    });
    EXPECT_FALSE(ImageHelper::renameImageOnServer("version-1", kDir + std::string("/D(abc).img"),
                                                  kDir + std::string("/D(abc)_{1}.img")));
    EXPECT_FALSE(ImageHelper::uploadSnapshotInfo(kTask, Json::Value(), Json::Value(), Json::Value()));
    orvik::setSleepHook(nullptr);
    EXPECT_EQ(backOffs, 0);
    EXPECT_EQ(rest.requests().size(), sent);
    const std::string added = log.text().substr(logBefore);
    EXPECT_EQ(added.find("[ERROR][image_server_updates.cpp"), std::string::npos) << added;
    EXPECT_EQ(palisor::testing::countOf(added, "the service's stop ended the request"), 2u) << added;
}

TEST_F(ImageFilePreparationTest, BackoffSleepsInSecondsUntilTheStopFlag)
{
    {
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        ImageHelper::backoffSleep(20);
        const size_t slept = sleeps.requested().size();
        EXPECT_GE(slept, 1024u);
        EXPECT_LE(slept, 1026u);
        EXPECT_EQ(sleeps.requested().front(), 1000000u);
    }
    const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    ImageHelper::backoffSleep(0);
    EXPECT_TRUE(sleeps.requested().empty());
}

TEST_F(ImageFilePreparationTest, CheckpointRecordsTheStreamCounts)
{
    startRun(0, 0, 0);
    const std::string path = ImageHelper::prepareImageFile(stream, context, "D(abc)", 2);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(ImageHelper::updateTransferStatistics(stream, context, path, 65536, 65536, "close-text"));
    ASSERT_EQ(stream.closes.size(), 1u);
    EXPECT_EQ(stream.closes[0], std::make_pair(uint64_t(65536), std::string("close-text")));
    const ResumeImageInfo image = storedImage();
    EXPECT_EQ(image.checkpoint_number, 1);
    EXPECT_EQ(image.offset, 65536u);
    // The next file goes on the checkpointed one.
    EXPECT_EQ(ImageHelper::prepareImageFile(stream, context, "D(abc)", 0), std::string(kDir) + "/D(abc)_{2}.img");
    EXPECT_EQ(stream.opens.back().base, path);
}

} // namespace
