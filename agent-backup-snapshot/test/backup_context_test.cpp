#include <Snapshot/platform/snaptool.h>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/platform/used-context.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/command.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/forked_child.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/loop_device.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <bitset>
#include <ctime>
#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

// The version text is derived from the id, so a lookup that returns the wrong entry shows up in
// the comparison. PackFrom stores the message type next to the bytes, which lets the receiver
// unpack it as the Linux snapshot info.
google::protobuf::Any packedInfo(uint64_t id)
{
    os_linux::SnapshotInfo info;
    info.set_id(id);
    info.set_version_uuid("version-" + std::to_string(id));
    google::protobuf::Any any;
    any.PackFrom(info);
    return any;
}

// Gives nearly every field a value other than its default, so a field that is not copied fails its
// check. enable_backup_external stays unset on purpose of contrast: the context must report it as
// false while its neighbour include_boot_partition is true.
snapshot::RunSnapshotRequest sampleRequest()
{
    snapshot::RunSnapshotRequest request;
    request.set_main_account_id("7");
    request.set_data_uuid("data-1");
    request.set_device_identifier("dev-1");
    request.set_enable_app_aware(true);
    request.mutable_task()->set_source_type(snapshot::BACKUP_SOURCE_CUSVOL);
    request.mutable_task()->set_include_boot_partition(true);
    request.mutable_task()->add_custom_volume("/data");
    request.mutable_task()->add_custom_volume("/srv");
    request.mutable_task()->add_custom_volume_alias("Data");
    // The request carries this as JSON text; the context holds it parsed, so the test can index it
    // by image name.
    request.set_base_objects(R"({"sda.img": {"object_id": 3}})");
    request.set_base_snapshot_id(5);
    request.set_server_time_diff(-30);
    // Inserted out of order, and a protobuf map promises no iteration order anyway, so an
    // ascending list can only come from explicit sorting by the getter.
    for (const uint64_t id : {9u, 2u, 5u, 40u, 17u}) {
        (*request.mutable_snapshot_info_list())[id] = packedInfo(id);
    }
    return request;
}

TEST(BackupContext, FieldsLoggersAndErrorsReachTheResponse)
{
    const snapshot::RunSnapshotRequest request = sampleRequest();
    // Declared before the context and therefore destroyed after it, as the callables in the
    // context keep referring to the request and the response.
    snapshot::RunSnapshotResponse response;
    Snapshot::BackupContext context;
    Snapshot::initBackupContext(context, request, response, nullptr);

    EXPECT_EQ(context.main_account_id, "7");
    EXPECT_EQ(context.data_uuid, "data-1");
    EXPECT_EQ(context.device_identifier, "dev-1");
    EXPECT_TRUE(context.enable_app_aware);
    EXPECT_EQ(context.task.source_type, snapshot::BACKUP_SOURCE_CUSVOL);
    EXPECT_FALSE(context.task.enable_backup_external);
    EXPECT_TRUE(context.task.include_boot_partition);
    EXPECT_EQ(context.task.custom_volume, (std::vector<std::string>{"/data", "/srv"}));
    EXPECT_EQ(context.task.custom_volume_alias, std::vector<std::string>{"Data"});
    EXPECT_EQ(context.base_objects["sda.img"]["object_id"].asInt(), 3);
    EXPECT_EQ(context.base_snapshot_id, 5u);
    EXPECT_EQ(context.server_time_diff, -30);
    // The context was given a null abort flag, which must read as "not aborted" and not be
    // dereferenced.
    EXPECT_FALSE(context.is_abort());

    Json::Value param(Json::objectValue);
    param["volume_name"] = "/home";
    // The plain logger stamps its entry with the current time in whole seconds. Taking the clock
    // before and after the call gives bounds that hold even when a second passes in between.
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    context.logger(Snapshot::PC_TAKE_SNAPSHOT_START, param, true);
    const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    context.logger_with_time(Snapshot::PC_DISK_INFO_ERROR, Json::Value(Json::objectValue), false, 123);
    context.handle_backup_error(Snapshot::SnapshotFailed, "run_snapshot", "snapshot of /dev/sda1 failed");

    ASSERT_EQ(response.logs_size(), 2);
    EXPECT_EQ(response.logs(0).type(), 7001);
    // The message is the parameter as compact JSON, without spaces or a trailing newline; an empty
    // object gives "{}" and not an empty text.
    EXPECT_EQ(response.logs(0).message(), R"({"volume_name":"/home"})");
    EXPECT_TRUE(response.logs(0).upload());
    EXPECT_GE(response.logs(0).time(), before);
    EXPECT_LE(response.logs(0).time(), after);
    EXPECT_EQ(response.logs(1).type(), 7027);
    EXPECT_EQ(response.logs(1).message(), "{}");
    EXPECT_FALSE(response.logs(1).upload());
    EXPECT_EQ(response.logs(1).time(), 123u);
    ASSERT_EQ(response.errors_size(), 1);
    EXPECT_EQ(response.errors(0).type(), 3);
    EXPECT_EQ(response.errors(0).message(), "run_snapshot");
    EXPECT_EQ(response.errors(0).exception_msg(), "snapshot of /dev/sda1 failed");
}

TEST(BackupContext, SnapshotInfosByIdAndInAscendingOrder)
{
    const snapshot::RunSnapshotRequest request = sampleRequest();
    snapshot::RunSnapshotResponse response;
    Snapshot::BackupContext context;
    Snapshot::initBackupContext(context, request, response, nullptr);

    common::SnapshotInfo info;
    EXPECT_EQ(context.snapshot_getter(17, info), 0);
    EXPECT_EQ(info.m_snapshot_info.version_uuid(), "version-17");
    // Marks the record so that the two failing lookups below can be seen to leave the caller's
    // info as it was.
    info.m_snapshot_info.set_version_uuid("untouched");
    EXPECT_EQ(context.snapshot_getter(3, info), -1);
    // The getter takes a signed id while the map keys are unsigned. A negative id has to miss like
    // any other unknown one.
    EXPECT_EQ(context.snapshot_getter(-1, info), -1);
    EXPECT_EQ(info.m_snapshot_info.version_uuid(), "untouched");

    std::vector<common::SnapshotInfo> list;
    EXPECT_EQ(context.snapshot_list_getter(list), 0);
    std::vector<uint64_t> ids;
    for (const common::SnapshotInfo& item : list) {
        ids.push_back(item.m_snapshot_info.id());
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 5, 9, 17, 40}));
}

// Written by the signal handler and read through the pointer given to the context; volatile makes
// each poll read memory again.
volatile int g_abort_flag = 0;

void onTerminate(int)
{
    g_abort_flag = 1;
}

TEST(BackupContext, AbortFlagSetByATerminateSignal)
{
    // Runs in a child process so that the replaced SIGTERM handler and the raised flag do not
    // carry over into the tests that follow.
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           const snapshot::RunSnapshotRequest request;
                                           snapshot::RunSnapshotResponse response;
                                           Snapshot::BackupContext context;
                                           Snapshot::initBackupContext(context, request, response, &g_abort_flag);
                                           EXPECT_FALSE(context.is_abort());
                                           struct sigaction action {};
                                           action.sa_handler = onTerminate;
                                           ASSERT_EQ(::sigaction(SIGTERM, &action, nullptr), 0);
                                           // A process that signals itself with an unblocked
                                           // signal and has no other thread to take it gets the
                                           // signal before kill returns, so the flag can be
                                           // checked at once without waiting.
                                           ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
                                           EXPECT_TRUE(context.is_abort());
                                       });
}

os_linux::DiskInterval interval(const std::string& device, const std::string& mount, const std::string& alias,
                                const std::string& volume_name)
{
    os_linux::DiskInterval result;
    result.set_device_name(device);
    result.set_mount_path(mount);
    result.set_alias_name(alias);
    result.set_volume_name(volume_name);
    return result;
}

// The three intervals differ where the helpers look: /dev/sda1 is mounted and has an alias,
// /dev/sda2 has neither mount path nor volume name and its alias is the device, and /dev/sdb1 sits
// in a second image so that a search stopping after the first one fails.
common::SnapshotInfo sampleInfo()
{
    common::SnapshotInfo info;
    os_linux::DiskImage* image = info.m_snapshot_info.add_disk_images();
    *image->add_intervals() = interval("/dev/sda1", "/data", "Data", "U1");
    *image->add_intervals() = interval("/dev/sda2", "", "/dev/sda2", "");
    *info.m_snapshot_info.add_disk_images()->add_intervals() = interval("/dev/sdb1", "/", "Root", "U2");
    return info;
}

TEST(CustomVolumes, MissingOnesInOneEntry)
{
    // With use_alias false the names are compared with mount paths, otherwise with aliases. So
    // "/data" is found in the second case but missing in the last, where /dev/sda1 answers only to
    // "Data". Several missing names share one entry, joined by ", " in the order given and spelled
    // as given, trailing slash included.
    struct Case {
        std::vector<std::string> custom;
        bool use_alias;
        const char* missing; // nullptr: no entry
    } cases[] = {
        {{}, false, nullptr},
        {{"/data", "/"}, false, nullptr},
        {{"/data", "/srv"}, false, "/srv"},
        {{"/srv", "/home/"}, false, "/srv, /home/"},
        {{"Data", "Root"}, true, nullptr},
        {{"Data", "/data"}, true, "/data"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<Snapshot::LogType, Json::Value>> entries;
        const Snapshot::LoggerFunc logger = [&entries](Snapshot::LogType type, const Json::Value& param, bool upload) {
            EXPECT_TRUE(upload);
            entries.emplace_back(type, param);
        };
        Snapshot::insertCustomVolumeNotExistLog(sampleInfo(), c.custom, c.use_alias, logger, "Nightly");
        if (!c.missing) {
            EXPECT_TRUE(entries.empty()) << entries.size();
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, Snapshot::PC_CUSTOM_VOL_NOT_FOUND);
        EXPECT_EQ(entries[0].second["plan_name"].asString(), "Nightly");
        EXPECT_EQ(entries[0].second["volume_name"].asString(), c.missing);
    }
}

// Details are keyed by device name. /dev/sda1 has one and receives its time and offset; /dev/sda2
// has one too but, lacking a mount path and volume name, keeps 0; /dev/sdb1 has no detail and also
// keeps 0.
TEST(SnapshotDetails, TimesOfSnapshottedVolumesOnly)
{
    common::SnapshotInfo info = sampleInfo();
    os_linux::SnapshotDetail detail;
    detail.set_create_time(1700000000);
    detail.set_time_offset(3600);
    (*info.m_snapshot_info.mutable_snapshot_details())["/dev/sda1"] = detail;
    (*info.m_snapshot_info.mutable_snapshot_details())["/dev/sda2"] = detail;
    Snapshot::diskIntervalSetSnapshotDetails(info);
    const os_linux::DiskImage& image = info.m_snapshot_info.disk_images(0);
    EXPECT_EQ(image.intervals(0).snapshot_create_time(), 1700000000u);
    EXPECT_EQ(image.intervals(0).snapshot_time_offset(), 3600);
    EXPECT_EQ(image.intervals(1).snapshot_create_time(), 0u);
    EXPECT_EQ(info.m_snapshot_info.disk_images(1).intervals(0).snapshot_create_time(), 0u);
}

// Counts the used blocks of a bitmap, one bit per block, going through it byte by byte.
uint64_t setBits(const agentbackuputils::BitmapContext& context)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < context.getBitmapLength(); ++i) {
        bits += std::bitset<8>(context.getBitmap()[i]).count();
    }
    return bits;
}

// An ext4 volume (4 KiB blocks) holding a 4 MiB file that the snapshot driver stand-in names as its own.
TEST(UsedBitmap, DriverFilesLeaveTheUsedBlocks)
{
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    os_linux::DiskInterval missing;
    missing.set_path("/dev/palisor-no-such-volume");
    agentbackuputils::UsedContext unused;
    uint64_t original = 0;
    uint64_t excluded = 0;
    EXPECT_EQ(Snapshot::getUsedBitmapWithExcludedFile(missing, original, excluded, unused), -1);
    EXPECT_TRUE(log.contains("Failed to initialize used context on '/dev/palisor-no-such-volume'"));

    // 32 MiB, which is 8192 blocks of 4 KiB.
    constexpr uint64_t kLength = 32u << 20;
    // The exclusion mounts the volume below /tmp.
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", "/tmp"}, [&] {
        palisor::testing::TempDir dir;
        palisor::testing::makeSparseFile(dir / "ext4.img", kLength);
        palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", dir / "ext4.img"});
        palisor::testing::LoopDevice loop(dir / "ext4.img");
        {
            // The inner scope unmounts the volume before anything reads the device, so the block
            // bitmap on disk already accounts for the new file. Locals go in reverse order: first
            // the mount, then its directory.
            palisor::testing::TempDir mount_point;
            palisor::testing::ScopedMount mounted(loop.path(), mount_point.path(), "ext4", 0);
            palisor::testing::runChecked({"dd", "if=/dev/urandom", "of=" + (mount_point / "cow"), "bs=1M", "count=4",
                                          "conv=fsync", "status=none"});
        }
        os_linux::DiskInterval volume;
        volume.set_path(loop.path());
        volume.set_device_name(loop.path());
        volume.set_source_end(kLength);

        // Without the driver there is nothing to leave out.
        agentbackuputils::UsedContext plain;
        ASSERT_EQ(plain.initialize(loop.path()), 0);
        agentbackuputils::UsedContext used;
        // An arbitrary marker: without a loaded driver the call succeeds but leaves this output
        // alone, so callers must set it to a start value themselves.
        uint64_t excluded_length = 77;
        ASSERT_EQ(Snapshot::getUsedBitmapWithExcludedFile(volume, original, excluded_length, used), 0);
        EXPECT_EQ(excluded_length, 77u);
        EXPECT_EQ(setBits(used), setBits(plain));
        // The original length is in bytes: the used fraction of the device times its size, with
        // the remainder cut off. It describes the volume before the exclusion.
        EXPECT_EQ(original, static_cast<uint64_t>(plain.getMeaningfulPercentage() * kLength));

        palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
        fake.writeDriverInfo();
        // The path is relative to the root of the volume, where dd wrote the file. It has to be
        // set before the call below asks the driver for its files.
        fake.set("meta_files", "/cow");
        ASSERT_EQ(agentbackuputils::SnapshotDriver::getInstance().initialize({}, nullptr), 0);
        agentbackuputils::UsedContext without;
        ASSERT_EQ(Snapshot::getUsedBitmapWithExcludedFile(volume, original, excluded_length, without), 0);
        agentbackuputils::SnapshotDriver::getInstance().deInitilize();
        EXPECT_EQ(excluded_length, 4u << 20);
        // The 4 MiB file covers 4194304 / 4096 = 1024 blocks, so exactly 1024 bits must be cleared
        // compared with the plain bitmap; the excluded length reports the same amount in bytes.
        EXPECT_EQ(setBits(without), setBits(plain) - (4u << 20) / 4096);
    });
}

} // namespace
