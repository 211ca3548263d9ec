/*
 * Takes the snapshots for a backup and settles where each disk interval will be read from: a
 * snapshot device, a copied file, the raw disk, or nowhere. snapshot builds a map of volumes keyed
 * by image name, snapshots them one at a time, records the details and gives up if none succeeded.
 * Otherwise fillIntervals uses the same map to give each interval its final type and path. A
 * controller and an interval file creator must be set beforehand.
 */
#include <Snapshot/platform/linux/snapshot-runner.h>

#include <Snapshot/tmp-name-gen.h>
#include <agent-backup-utils/crypto-util.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <ctime>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";
// 16777215 bytes, one short of 16 MiB. A range of exactly 16 MiB is therefore read from the disk
// rather than copied to a file.
constexpr uint64_t kMaxIntervalFile = 0xFFFFFF;
// 1 GiB. A raw range of exactly this size is still read, and a larger one is skipped unless it is
// a system range.
constexpr uint64_t kMaxFreeSpaceRead = 0x40000000;
// These are the negated Linux errno values ENOSPC and EINVAL, compared with the driver's error
// codes.
constexpr int64_t kNoSpace = -28;
constexpr int64_t kInvalidArgument = -22;

void debug(const SnapshotRunner::VolumeSnapshotMap& volumes)
{
    AB_LOG_INFO(kComponent, " \n==============================\n");
    for (const auto& [name, snapshot] : volumes) {
        AB_LOG_INFO(kComponent, "%s\n", snapshot.ToString().c_str());
    }
    AB_LOG_INFO(kComponent, " \n==============================\n");
}

os_linux::SnapshotDetail detailOf(const Snapshot& snapshot)
{
    os_linux::SnapshotDetail detail;
    detail.set_id(snapshot.id);
    detail.set_set_id(snapshot.set_id);
    detail.set_source(snapshot.source);
    detail.set_device_name(snapshot.device_name);
    detail.set_shadow_path(snapshot.shadow_path);
    detail.set_mount_path(snapshot.mount_path);
    detail.set_provider_id(snapshot.provider_id);
    detail.set_error_reason(snapshot.error_reason);
    // The message field is unsigned, so a negative code wraps: -28 is stored as
    // 18446744073709551588.
    detail.set_error_code(static_cast<uint64_t>(snapshot.error_code));
    detail.set_create_time(static_cast<uint64_t>(snapshot.create_time));
    detail.set_time_offset(snapshot.time_offset);
    return detail;
}

// Rules that leave a raw disk range out of the backup.
void skipUnreadableRanges(os_linux::DiskImage& image)
{
    for (auto& interval : *image.mutable_intervals()) {
        // Only raw disk reads are judged. A swap body small enough to have been copied to a file
        // has type FILE here and stays in the backup.
        if (interval.type() != os_linux::DISK_INTERVAL_TYPE_DISK) {
            continue;
        }
        const auto start = static_cast<unsigned long long>(interval.source_start());
        const auto end = static_cast<unsigned long long>(interval.source_end());
        // The swap and member rules apply to system ranges too, while the size rule below spares
        // them.
        if (interval.file_system() == "swap_partition_body") {
            AB_LOG_INFO(kComponent, "'%s' interval %llu to %llu is swap partition body, backup will ignore it.\n",
                        interval.path().c_str(), start, end);
        } else if (interval.file_system() == "linux_raid_member" || interval.file_system() == "LVM2_member") {
            AB_LOG_ERR(kComponent, "'%s' interval %llu to %llu is %s underlying device, treat it as free space\n",
                       interval.path().c_str(), start, end, interval.file_system().c_str());
        } else if (!interval.is_system() && interval.source_end() - interval.source_start() > kMaxFreeSpaceRead) {
            AB_LOG_ERR(kComponent, "'%s' interval %llu to %llu is free space\n", interval.path().c_str(), start, end);
        } else {
            continue;
        }
        interval.set_type(os_linux::DISK_INTERVAL_TYPE_SKIP);
    }
}

} // namespace

SnapshotRunner::~SnapshotRunner() = default;

// Takes ownership of the raw pointer and releases the creator set before.
void SnapshotRunner::setDiskIntervalFileCreator(IDiskIntervalFileCreator* creator)
{
    m_disk_interval_file_creator.reset(creator);
}

SnapshotRunner::SnapshotResult SnapshotRunner::beforeSnapshot(common::SnapshotInfo&)
{
    return SNAPSHOT_DONE;
}

SnapshotRunner::SnapshotResult SnapshotRunner::afterSnapshot(common::SnapshotInfo&)
{
    return SNAPSHOT_DONE;
}

// A volume needs a mount path and a supported file system as well as the SNAPSHOT type. Both
// prepareVolumeSnapshotMap and fillIntervals rely on this test, so a volume that was not requested
// is not mistaken for one whose snapshot failed.
bool SnapshotRunner::isSnapshotableInterval(const os_linux::DiskInterval& interval)
{
    return interval.type() == os_linux::DISK_INTERVAL_TYPE_SNAPSHOT && !interval.mount_path().empty() &&
           agentbackuputils::isSupportFileSystem(interval.file_system());
}

SnapshotRunner::VolumeSnapshotMap SnapshotRunner::prepareVolumeSnapshotMap(const DiskImages& images)
{
    VolumeSnapshotMap volumes;
    for (const auto& image : images) {
        if (!image.need_upload()) {
            AB_LOG_INFO(kComponent, "disk no need to upload, disk index: %d, disk name: %s\n",
                        static_cast<int>(image.disk_number()), image.image_name().c_str());
            continue;
        }
        for (const auto& interval : image.intervals()) {
            if (!isSnapshotableInterval(interval)) {
                continue;
            }
            // Keyed by image name, which fillIntervals uses to find the result again. The analyzer
            // puts one interval in each image; with several in one image, the last would overwrite
            // the others.
            Snapshot& snapshot = volumes[image.image_name()];
            snapshot.source = interval.volume_name();
            snapshot.mount_path = interval.mount_path();
            snapshot.device_name = interval.device_name();
        }
    }
    return volumes;
}

std::string SnapshotRunner::getVolumeAliasName(const std::string& image_name, const DiskImages& images)
{
    for (const auto& image : images) {
        if (image.image_name() == image_name) {
            return image.intervals_size() > 0 ? image.intervals(0).alias_name() : "";
        }
    }
    return "";
}

// Snapshots the volumes one by one, so that start and finish can be logged for each. The return
// value is 0 regardless of the outcome, which is left in each entry's error_code.
int SnapshotRunner::createSnapshotFromDiskFallback(VolumeSnapshotMap& volume_snapshot_map, const DiskImages& images)
{
    for (auto& [name, entry] : volume_snapshot_map) {
        Json::Value parameters(Json::objectValue);
        parameters["volume_name"] = getVolumeAliasName(name, images);
        AB_LOG_INFO(kComponent, "start snapshot '%s' '%s' ...\n", entry.mount_path.c_str(), name.c_str());
        insertLog(PC_TAKE_SNAPSHOT_START, parameters, true);

        // The controller works on maps, so each volume travels in a map of its own. Just the input
        // fields are copied over, so no older result can pass for a new one.
        VolumeSnapshotMap one;
        Snapshot& request = one[name];
        request.source = entry.source;
        request.mount_path = entry.mount_path;
        request.device_name = entry.device_name;
        request.id = entry.id;
        const bool taken = m_snapshot_controller->TakeSnapshot(one);
        const Snapshot& result = one[name];
        if (taken && result.error_code == 0) {
            AB_LOG_INFO(kComponent, "snapshot '%s' '%s' done\n", result.mount_path.c_str(), name.c_str());
            insertLog(PC_TAKE_SNAPSHOT_FINISH, parameters, true);
        } else {
            const std::string code = errorCodeText(result.error_code);
            parameters["error_code"] = code;
            AB_LOG_ERR(kComponent, "snapshot '%s' '%s' error '%s'\n", result.mount_path.c_str(), name.c_str(),
                       code.c_str());
            // An error code of -22 is logged as the unknown-error event, with its text
            // ffffffffffffffea, and other failures as the ordinary error event.
            insertLog(result.error_code == kInvalidArgument ? PC_TAKE_SNAPSHOT_FINISH_UNKNOWN_ERROR
                                                            : PC_TAKE_SNAPSHOT_FINISH_ERROR,
                      parameters, true);
        }
        // Replaces the whole entry, since the id, shadow path and times are needed later as well
        // as the error code.
        entry = result;
    }
    return 0;
}

// Without a logger the event is dropped silently.
void SnapshotRunner::insertLog(LogType type, const Json::Value& param, bool upload_to_server)
{
    if (m_logger) {
        m_logger(type, param, upload_to_server);
    }
}

// Lists the volume in the device spec so that the result shows what was left out. The name is
// looked up from the device when the interval has none.
void SnapshotRunner::addUnsupportedVolume(const os_linux::DiskInterval& interval, os_linux::SnapshotInfo& snapshot_info)
{
    std::string name = interval.volume_name();
    if (name.empty()) {
        agentbackuputils::getVolumeName(interval.device_name(), name);
    }
    AB_LOG_INFO(kComponent, "Add unsupported fs volume [%s] [%s]", name.c_str(), interval.alias_name().c_str());
    auto* volume = snapshot_info.mutable_device_spec()->add_unsupported_volumes();
    volume->set_uuid(name);
    volume->set_alias(interval.alias_name());
}

// Returns SNAPSHOT_ERROR when no volume could be snapshotted, SNAPSHOT_PARTIAL when some failed,
// and SNAPSHOT_DONE otherwise. Intervals are filled in only after at least one success, so on an
// error they keep the types they came with.
SnapshotRunner::SnapshotResult SnapshotRunner::snapshot(common::SnapshotInfo& snapshot_info,
                                                        SnapshotErrorType& error_type, std::string& error_message,
                                                        const std::function<bool()>& is_abort)
{
    error_message = "";
    if (!m_snapshot_controller || !m_disk_interval_file_creator) {
        AB_LOG_ERR(kComponent, "missing dependencies\n");
        error_message = "snapshot controller or interval file creator invalid";
        return SNAPSHOT_ERROR;
    }
    SnapshotResult result = SNAPSHOT_DONE;
    os_linux::SnapshotInfo& info = snapshot_info.m_snapshot_info;
    VolumeSnapshotMap volumes = prepareVolumeSnapshotMap(info.disk_images());
    createSnapshotFromDiskFallback(volumes, info.disk_images());
    debug(volumes);

    bool any_snapshotted = false;
    bool all_out_of_space = true;
    Json::Value failed(Json::arrayValue);
    // Details are stored before the outcome is judged, so the caller can see the error codes of a
    // run that failed completely.
    for (const auto& [name, snapshot] : volumes) {
        (*info.mutable_snapshot_details())[snapshot.device_name] = detailOf(snapshot);
        any_snapshotted = any_snapshotted || (!snapshot.mount_path.empty() && snapshot.error_code == 0);
        all_out_of_space = all_out_of_space && snapshot.error_code == kNoSpace;
        failed.append(snapshot.ToErrorMsg());
    }
    if (!any_snapshotted) {
        // The empty map has to be tested first, because all_out_of_space is still true when there
        // was nothing to check. With codes -28 and -28 the space error is reported; with -28 and
        // -5 it is the general failure listing both.
        if (volumes.empty()) {
            error_type = NO_VOLUME_TO_SNAPSHOT;
            error_message = "no avalible snapshot volumes";
        } else if (all_out_of_space) {
            error_type = NO_VOLUME_HAS_ENOUGH_SPACE;
            error_message = "no volume has enough space to take snapshot";
        } else {
            Json::Value message(Json::objectValue);
            message["Failed Snapshots"] = failed;
            error_type = SNAPSHOT_FAILED;
            error_message = agentbackuputils::JsonUtils::ToString(message);
        }
        return SNAPSHOT_ERROR;
    }
    fillIntervals(info, volumes, result, is_abort);
    return result;
}

// Settles the intervals of the images marked for upload. The steps run in a fixed order because
// earlier ones can turn an interval into DISK, which a later one completes. result is only ever
// lowered to SNAPSHOT_PARTIAL here.
void SnapshotRunner::fillIntervals(os_linux::SnapshotInfo& info, const VolumeSnapshotMap& volumes,
                                   SnapshotResult& result, const std::function<bool()>& is_abort)
{
    for (auto& image : *info.mutable_disk_images()) {
        if (!image.need_upload()) {
            AB_LOG_DEBUG(kComponent, "disk no need to upload, disk index: %d, disk name: %s\n",
                         static_cast<int>(image.disk_number()), image.image_name().c_str());
            continue;
        }
        for (auto& interval : *image.mutable_intervals()) {
            if (interval.type() == os_linux::DISK_INTERVAL_TYPE_SNAPSHOT && !isSnapshotableInterval(interval)) {
                // A system volume that cannot be snapshotted, for example an unmounted one, is
                // read raw instead of being lost. Others are skipped, and the mounted ones among
                // them are reported as unsupported.
                if (interval.is_system()) {
                    interval.set_type(os_linux::DISK_INTERVAL_TYPE_DISK);
                } else {
                    interval.set_type(os_linux::DISK_INTERVAL_TYPE_SKIP);
                    if (!interval.mount_path().empty()) {
                        Json::Value parameters(Json::objectValue);
                        parameters["volume_name"] = interval.alias_name();
                        insertLog(PC_UNSUPPORTED_FILE_SYSTEM, parameters, true);
                        // This changes the device spec and not the disk images, so the loops over
                        // images and intervals stay valid.
                        addUnsupportedVolume(interval, info);
                    }
                }
            } else if (interval.type() == os_linux::DISK_INTERVAL_TYPE_SNAPSHOT) {
                if (const auto found = volumes.find(image.image_name()); found != volumes.end()) {
                    interval.set_snapshot_id(found->second.id);
                    interval.set_path(found->second.shadow_path);
                }
                // No path means that the snapshot failed or its device could not be found. The
                // interval is given up and the rest of the backup goes on, but losing the system
                // drive means the result cannot boot.
                if (interval.path().empty()) {
                    result = SNAPSHOT_PARTIAL;
                    interval.set_type(os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP);
                    if (interval.is_system_drive()) {
                        info.mutable_device_spec()->set_is_bootable(false);
                    }
                }
            }
            // Has to come before the DISK step: a range that could not be copied becomes DISK and
            // still needs its path and positions.
            if (interval.type() == os_linux::DISK_INTERVAL_TYPE_FILE) {
                copyIntervalFile(image, interval, info.create_time(), is_abort);
            }
            if (interval.type() == os_linux::DISK_INTERVAL_TYPE_DISK) {
                interval.set_path("/dev/" + image.device_name());
                // The source is now the disk itself, so positions relative to the range would read
                // the wrong bytes. A range at 1 MiB to 3 MiB changes from source 0 to 2 MiB into 1
                // MiB to 3 MiB.
                interval.set_source_start(interval.disk_start());
                interval.set_source_end(interval.disk_end());
            }
        }
        // Runs after the loop, when each interval has its final type and raw ranges have the path
        // shown in the log.
        skipUnreadableRanges(image);
    }
}

// Saves a small range to a file, so that it is read from there later. Oversized ranges, failed
// copies and aborted ones all fall through to DISK, which fillIntervals then completes.
void SnapshotRunner::copyIntervalFile(const os_linux::DiskImage& image, os_linux::DiskInterval& interval,
                                      uint64_t create_time, const std::function<bool()>& is_abort)
{
    const std::string disk_path = "/dev/" + image.device_name();
    const std::string name = std::to_string(::time(nullptr)) + "_" + std::to_string(create_time) + "_" +
                             TmpNameGen::getInstance().getTmpName();
    if (interval.source_end() - interval.source_start() <= kMaxIntervalFile) {
        // A local copy, because create sets the path even when it fails.
        std::string path = interval.path();
        // Reading uses positions on the disk, while the interval keeps its source range starting
        // at 0, which matches the new file. A 1 MiB header at the start of the disk yields a file
        // of 1048576 bytes with source 0 to 1048576.
        if (m_disk_interval_file_creator->create(disk_path, name, interval.disk_start(), interval.disk_end(), path,
                                                 is_abort) == 0) {
            interval.set_path(path);
            interval.set_file_hash(agentbackuputils::Crypto::HashFileMD5(path));
            return;
        }
    }
    interval.set_type(os_linux::DISK_INTERVAL_TYPE_DISK);
}

// Builds a runner with the two parts snapshot insists on. The caller owns the returned pointer,
// and the runner owns the file creator.
SnapshotRunner* createSnapshotRunner(VolumeInfoManager& manager, SnapshotRunner::LoggerFunc logger)
{
    auto* runner = new SnapshotRunner();
    auto* creator = new DiskIntervalFileCreator();
    auto controller = std::make_shared<SnapshotController>();
    runner->setLoggerFunc(std::move(logger));
    runner->setSimpleVolumes(manager.getSimpleVolumes());
    runner->setDynamicVolumes(manager.getDynamicVolumes());
    runner->setSnapshotController(std::move(controller));
    runner->setDiskIntervalFileCreator(creator);
    return runner;
}

} // namespace Snapshot
