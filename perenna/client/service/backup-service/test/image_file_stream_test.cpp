// Image-file preparation on the repository stream of the stateful loopback backup server, the server calls on the
// management service's REST stand-in: two files of one image, the second a delta on the first, read back equal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helper/image_files.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/temp_dir.h"
#include "state/backup_context.h"
#include "support/backup_run_rows.h"
#include "support/rest_api.h"
#include "support/stream_appliance.h"
#include "system-db/system_db.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
using service_test::Appliance;
using service_test::MiB;

constexpr uint64_t kTask = 44;

void startRun(BackupContext& context)
{
    SnapshotInfo snapshot = service_test::deviceSnapshot();
    // A first backup: the base image has no file of an earlier one.
    service_test::addImage(snapshot, "D(abc).img");
    service_test::storeRun(context, snapshot, service_test::backupEvent(kTask));
    ASSERT_TRUE(context.initResumeInfo());
}

TEST(ImageFileStream, FilesOfAnImageAreOpenedOnTheRightBaseAndReadBack)
{
    service_test::inAppliance([](Appliance& appliance) {
        const palisor::testing::TempDir dir;
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupContext context;
        startRun(context);

        const palisor::testing::TempDir root;
        const std::shared_ptr<Helper::Stream> stream = service_test::newHelper();
        bool created = false;
        stream->prepareRepository(root.path(), created);
        stream->createStream(nullptr, appliance.certificate());
        ASSERT_TRUE(stream->waitStreamInit(1000, -1));
        const uint64_t sequenceId = appliance.service().lastCommitId();

        // The stream keeps its login; the server calls go to the management service from here on.
        Rest rest;
        palisor::testing::signInTo(rest);
        rest.setStanding("PATCH", "/agent-backup/v1/agent/target-object", Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", "/agent-backup/v2/agent/device-spec", Rest::json(Json::Value(Json::objectValue)));

        const std::string first = service_test::patterned(2 * MiB, 5);
        const std::string path1 =
            ImageHelper::prepareImageFile(*stream, context, "D(abc)", ImageHelper::OPEN_ON_BASE_IMAGE);
        // A new backup's first file carries the base image's own name: nothing to rename.
        ASSERT_EQ(path1, "1234/dev-1/data-9/D(abc).img");
        stream->write(0, first.size(), first.data(), true, true);
        ASSERT_TRUE(ImageHelper::updateTransferStatistics(*stream, context, path1, first.size(), first.size(), ""));

        // The next file changes the second mebibyte only.
        std::string second = first;
        const std::string changed = service_test::patterned(MiB, 6);
        second.replace(MiB, MiB, changed);
        const std::string path2 =
            ImageHelper::prepareImageFile(*stream, context, "D(abc)", ImageHelper::OPEN_AFTER_CHECKPOINT);
        ASSERT_EQ(path2, "1234/dev-1/data-9/D(abc)_{1}.img");
        stream->write(MiB, MiB, second.data() + MiB, true, true);
        ASSERT_TRUE(ImageHelper::updateTransferStatistics(*stream, context, path2, second.size(), second.size(), ""));

        const ResumeInfo resume = context.getResumeInfo();
        EXPECT_EQ(resume.image_info_map.at("D(abc)").open_number, 1);
        EXPECT_EQ(resume.image_info_map.at("D(abc)").checkpoint_number, 1);
        EXPECT_EQ(rest.requestsTo("PATCH", "/agent-backup/v1/agent/target-object").size(), 1u);
        EXPECT_EQ(context.getSnapshotInfo().base_images.count("D(abc)_{1}.img"), 1u);

        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        EXPECT_TRUE(appliance.restored(path1, {sequenceId}) == first);
        EXPECT_TRUE(appliance.restored(path2, {sequenceId}) == second);
        SystemDB::deinitialize();
    });
}

} // namespace
