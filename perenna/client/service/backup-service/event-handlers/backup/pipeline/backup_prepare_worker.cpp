#include "backup_prepare_worker.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "event-handlers/backup/file/block_alignment.h"
#include "event-handlers/backup/file/block_file_reader.h"
#include "event-handlers/backup/file/block_read_queue.h"
#include "event-handlers/backup/file/disk_image_file.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/base/crypto_helpers.h"
#include "pipeline_manager.h"
#include "platform/linux/utilities.h"
#include "records/image_helper.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_data_manager.h"
#include "utility/control_utility.h"
#include "utility/data_folder_space.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
constexpr int32_t kTypeSnapshot = 1;
constexpr int32_t kTypeFile = 3;
constexpr int32_t kTypeErrorSkip = 4;
constexpr int32_t kTypeSkip = 5;
constexpr uint64_t kReadSize = 1048576;
constexpr uint64_t kAlignment = 4096;
constexpr int32_t kDefaultClusterSize = 4096;

void freeRecord(void* object)
{
    delete static_cast<PObject*>(object);
}

std::string toHexString(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string intervalText(const DiskInterval& interval)
{
    return jsonToString(interval.toJson());
}

bool isUsableClusterSize(int64_t size)
{
    return size >= 512 && size <= 1048576 && (size & (size - 1)) == 0;
}

} // namespace

std::string findLastVolumeInterval(const SnapshotInfo& snapshot)
{
    std::string last;
    for (const DiskImage& image : snapshot.disk_images) {
        for (const DiskInterval& interval : image.intervals) {
            if (interval.type == kTypeSnapshot && !interval.alias_name.empty()) {
                last = interval.alias_name;
            }
        }
    }
    return last;
}

void BackupPrepareWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "BackupPrepareWorker: start to run\n");
    m_event = m_context->getEvent();
    const SnapshotInfo snapshot = m_context->getSnapshotInfo();
    const std::string lastVolume = findLastVolumeInterval(snapshot);
    for (const DiskImage& image : snapshot.disk_images) {
        if (!image.need_upload) {
            PERENNA_LOG_DEBUG(kComponent, "disk no need to upload, disk index: %d, disk name: %s\n", image.disk_number,
                              image.image_name.c_str());
            continue;
        }
        if (!prepareImage(image, lastVolume)) {
            m_context->setPipelineStatus("error");
            break;
        }
    }
    PERENNA_LOG_INFO(kComponent, "BackupPrepareWorker: stop\n");
}

bool BackupPrepareWorker::prepareImage(const DiskImage& image, const std::string& lastVolume)
{
    const std::string key = ImageHelper::getImageUuid(image.image_name);
    const ResumeInfo resume = m_context->getResumeInfo();
    const auto entry = resume.image_info_map.find(key);
    if (entry == resume.image_info_map.end()) {
        std::string keys = "{ ";
        for (const auto& [name, info] : resume.image_info_map) {
            keys += (keys.size() > 2 ? ", " : "") + name;
        }
        keys += resume.image_info_map.empty() ? "}" : " }";
        PERENNA_LOG_ERROR(kComponent, "image name '%s' with image key '%s' not found in image_info_map %s",
                          image.image_name.c_str(), key.c_str(), keys.c_str());
        return false;
    }
    const uint64_t resumeOffset = entry->second.offset;
    if (resumeOffset != 0) {
        PERENNA_LOG_INFO(kComponent, "resume image name '%s' at offset %llu", image.image_name.c_str(),
                         static_cast<unsigned long long>(resumeOffset));
    }
    // Where the records sent so far for this image end: the previous run sent everything below the resume offset.
    uint64_t covered = resumeOffset;
    for (size_t index = 0; index < image.intervals.size(); ++index) {
        const DiskInterval& interval = image.intervals[index];
        const bool lastInterval = index + 1 == image.intervals.size();
        const uint64_t length = interval.source_end - interval.source_start;
        uint64_t resumeDelta = 0;
        if (resumeOffset != 0) {
            if (resumeOffset >= interval.disk_end) {
                PERENNA_LOG_INFO(kComponent,
                                 "image '%s' resume image offset %llu, which is out of interval end offset %llu",
                                 image.image_name.c_str(), static_cast<unsigned long long>(resumeOffset),
                                 static_cast<unsigned long long>(interval.disk_end));
                continue;
            }
            // An interval that begins after the resume offset is read whole.
            if (resumeOffset > interval.disk_start) {
                resumeDelta = resumeOffset - interval.disk_start;
                PERENNA_LOG_INFO(kComponent, "image '%s' resume image offset %llu, which is offset in interval: %llu",
                                 image.image_name.c_str(), static_cast<unsigned long long>(resumeOffset),
                                 static_cast<unsigned long long>(resumeDelta));
            }
        }
        if (m_manager->isStopped()) {
            break;
        }
        if (interval.type == kTypeErrorSkip || interval.type == kTypeSkip) {
            skipInterval(key, interval, lastInterval, resumeDelta, covered);
            covered = std::max(covered, interval.destination_end);
            continue;
        }
        if (length == 0) {
            PERENNA_LOG_WARNING(kComponent,
                                "interval length is 0, get size might be failed. image_name: %s, interval: %s\n",
                                image.image_name.c_str(), intervalText(interval).c_str());
            continue;
        }
        Json::Value logParams;
        logParams["volume_name"] = interval.alias_name;
        if (!setUpFilters(image, interval)) {
            return false;
        }
        if (!interval.alias_name.empty()) {
            Json::Value params = logParams;
            if (m_cbtContext) {
                params = taskLogParams();
                params["volume_name"] = interval.alias_name;
                params["cbt"] = true;
            }
            logRunningTask(7012, params);
        }
        if (!m_cbtContext && interval.type == kTypeSnapshot) {
            m_context->setHasFullBackup(true);
            m_context->setImageHasFullBackup(key, true);
        } else {
            m_context->setImageHasFullBackup(key, false);
        }
        const int32_t clusterSize = intervalClusterSize(m_context->getSnapshotInfo(), image.disk_number);
        const int result = prepareIntervalData(key, interval, clusterSize, lastInterval, resumeDelta, covered);
        covered = std::max(covered, interval.destination_end);
        if (result != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to prepareIntervalData, image_name: %s, interval: %s\n",
                              image.image_name.c_str(), intervalText(interval).c_str());
            if (!interval.alias_name.empty()) {
                logRunningTask(7014, logParams);
            }
            if (!m_context->setVolumeFailed(interval.path)) {
                PERENNA_LOG_ERROR(kComponent, "Failed to set interval path '%s' as error skip", interval.path.c_str());
                DataFolderSpace::failRunIfFull(m_context, "set volume failed");
                return false;
            }
            sendLastInterval(interval);
            continue;
        }
        if (!interval.alias_name.empty()) {
            if (interval.alias_name == lastVolume) {
                auto* record = new PObject();
                (*record)["log_interval"] = true;
                (*record)["volume_name"] = interval.alias_name;
                send(record);
            } else if (m_context->getPipelineStatus().empty()) {
                logRunningTask(7013, logParams);
            }
        }
        sendLastInterval(interval);
    }
    return true;
}

bool BackupPrepareWorker::setUpFilters(const DiskImage& image, const DiskInterval& interval)
{
    resetFilters();
    if (interval.type != kTypeSnapshot) {
        return true;
    }
    m_usedContext = std::make_unique<agentbackuputils::UsedContext>();
    uint64_t usedBytes = 0;
    uint64_t excludedBytes = 0;
    if (ControlUtility::calcVolumeBackupSize(interval, usedBytes, excludedBytes, *m_usedContext) < 0) {
        m_usedContext.reset();
    }
    const SnapshotInfo snapshot = m_context->getSnapshotInfo();
    const auto base = snapshot.base_images.find(image.image_name);
    if (base == snapshot.base_images.end()) {
        PERENNA_LOG_ERROR(kComponent,
                          "Failed to find image name in base_images: '%s', go full backup (snpashot id 0)\n",
                          image.image_name.c_str());
        resetFilters();
        return false;
    }
    int64_t baseSnapshotId = -1;
    if (base->second.full_backup) {
        PERENNA_LOG_INFO(kComponent, "Volume '%s' '%s' trigger full backup by server, ignore base image\n",
                         interval.volume_name.c_str(), interval.alias_name.c_str());
    } else {
        baseSnapshotId = base->second.base_snapshot_id;
    }
    m_cbtContext = std::make_unique<agentbackuputils::CbtContext>();
    const int changes = SnapshotUtil::getSnapshotUuidFromVolumeName(baseSnapshotId, snapshot, interval, *m_cbtContext);
    if (changes == SnapshotUtil::kEndedByStop) {
        // The stop came: nothing more is read.
        resetFilters();
        return false;
    }
    if (changes < 0) {
        PERENNA_LOG_INFO(kComponent, "Volume '%s' '%s' do full backup", interval.volume_name.c_str(),
                         interval.alias_name.c_str());
        m_cbtContext.reset();
    }
    m_badClusterContext = std::make_unique<BadClusterContext>();
    if (m_badClusterContext->init(interval.path) < 0) {
        m_badClusterContext.reset();
        PERENNA_LOG_WARNING(kComponent, "Failed to initialize bad cluster context on '%s'\n", interval.path.c_str());
    }
    return true;
}

int32_t intervalClusterSize(const SnapshotInfo& snapshot, int32_t diskNumber)
{
    int64_t bytesPerSector = 512;
    int64_t sectorsPerCluster = 8;
    if (diskNumber != -1) {
        try {
            const auto& volumes = snapshot.device_spec.disk_layout.at(diskNumber);
            if (!volumes.empty()) {
                bytesPerSector = volumes.front().bytes_per_sector;
                sectorsPerCluster = volumes.front().sectors_per_cluster;
            }
        } catch (const std::exception& error) {
            PERENNA_LOG_ERROR(kComponent, "disk number: %d not in disk_layout, msg: %s", diskNumber, error.what());
        }
    }
    if (bytesPerSector < 1 || sectorsPerCluster < 1) {
        bytesPerSector = 512;
        sectorsPerCluster = 8;
    }
    const int64_t size = bytesPerSector * sectorsPerCluster;
    return isUsableClusterSize(size) ? static_cast<int32_t>(size) : kDefaultClusterSize;
}

void BackupPrepareWorker::skipInterval(const std::string& key, const DiskInterval& interval, bool lastInterval,
                                       uint64_t resumeDelta, uint64_t holeStart)
{
    const uint64_t start = interval.destination_start + resumeDelta;
    if (resumeDelta == 0) {
        appendHole(holeStart, interval.destination_start);
    }
    if (interval.destination_end > start) {
        appendPending({start, interval.destination_end - start, false, true}, false);
    }
    if (lastInterval) {
        appendTrailingHole(key, interval);
    }
    flushPendingRanges(key);
}

int BackupPrepareWorker::prepareIntervalData(const std::string& key, const DiskInterval& interval, int32_t clusterSize,
                                             bool lastInterval, uint64_t resumeDelta, uint64_t holeStart)
{
    struct FilterReset {
        BackupPrepareWorker* worker;
        ~FilterReset() { worker->resetFilters(); }
    } filterReset{this};

    const uint64_t length = interval.source_end - interval.source_start;
    const uint64_t skip = std::min(resumeDelta, length);
    const uint64_t restOffset = interval.destination_start + skip;
    const uint64_t restLength = length - skip;
    if (interval.type == kTypeFile && !checkFileHash(interval)) {
        PERENNA_LOG_ERROR(kComponent, "file %s hash is different from before, content is changed\n",
                          interval.path.c_str());
        if (skip == 0) {
            appendHole(holeStart, interval.destination_start);
        }
        flushPendingRanges(key);
        sendUnchangedRanges(key, restOffset, restLength);
        if (lastInterval) {
            appendTrailingHole(key, interval);
            flushPendingRanges(key);
        }
        return -1;
    }
    sendInitInterval(key, interval, skip != 0);
    if (skip == 0) {
        appendHole(holeStart, interval.destination_start);
    }
    const int result = readInterval(key, interval, clusterSize, lastInterval, interval.source_start + skip);
    if (!m_manager->isStopped() && lastInterval) {
        appendTrailingHole(key, interval);
    }
    flushPendingRanges(key);
    return result;
}

int BackupPrepareWorker::readInterval(const std::string& key, const DiskInterval& interval, int32_t clusterSize,
                                      bool lastInterval, uint64_t readStart)
{
    // The snapshot tool names what to read in "path" (the snapshot device, the disk or the copied file);
    // "device_name" is the live volume, which may have changed since the snapshot.
    const std::string& path = interval.path;
    // Device offsets become image offsets by adding delta (modulo 2^64, so a negative shift works too).
    const IntervalRead read{key, interval, lastInterval, interval.destination_start - interval.source_start};
    const std::shared_ptr<FileInterface> file =
        DiskImageFile::create(m_usedContext.get(), m_cbtContext.get(), m_badClusterContext.get());
    if (file->open(path) != 0) {
        reportOpenFailure(path, errno);
        coverRest(read, readStart);
        return -1;
    }
    BlockFileReader reader;
    reader.setFile(file);
    reader.setStart(readStart);
    reader.setEnd(interval.source_end);
    reader.setReadSize(kReadSize);
    reader.setFallbackBlockSize(static_cast<uint64_t>(clusterSize));
    reader.setAlignment(kAlignment, read.delta % kAlignment);
    reader.setSectorSize(file->getSectorSize());
    if (reader.init() != 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize file '%s' failed, %d\n", path.c_str(), errno);
        coverRest(read, readStart);
        return -1;
    }
    BlockReadQueue queue(reader, *file, {});
    while (!queue.isEnd() && !m_manager->isStopped()) {
        const ReadResult result = queue.next();
        switch (result.code) {
        case ReadCode::Data:
            sendData(read, result);
            break;
        case ReadCode::Skipped:
            addStatistic("seek_disk", result);
            appendPending({result.offset + read.delta, result.length, result.used, result.changed}, true);
            break;
        case ReadCode::BadBlock:
            skipBadBlock(read, result);
            break;
        case ReadCode::ReadError:
            endOnReadError(read, result, reader.getCurrent());
            return -1;
        case ReadCode::Nothing:
            break;
        }
    }
    return 0;
}

void BackupPrepareWorker::coverRest(const IntervalRead& read, uint64_t deviceOffset)
{
    // Pending ranges (the leading hole among them) come first in the image.
    flushPendingRanges(read.key);
    sendUnchangedRanges(read.key, deviceOffset + read.delta, read.interval.source_end - deviceOffset);
}

void BackupPrepareWorker::addStatistic(const char* step, const ReadResult& result)
{
    BackupDataManager::getInstance().addVolumeStatistic(static_cast<uint64_t>(m_event.snapshot_id), step,
                                                        result.duration, result.length);
}

void BackupPrepareWorker::reportOpenFailure(const std::string& path, int error)
{
    int logId = getSnapshotReadErrorEventId(error);
    logId = logId == 1000 ? 7042 : logId;
    Json::Value params = taskLogParams();
    params["volume_name"] = path;
    params["error_code"] = std::to_string(error);
    logRunningTask(logId, params);
    PERENNA_LOG_ERROR(kComponent, "open file '%s' failed, %d\n", path.c_str(), error);
}

void BackupPrepareWorker::sendData(const IntervalRead& read, const ReadResult& result)
{
    flushPendingRanges(read.key);
    addStatistic("read_disk", result);
    auto* record = new PObject();
    (*record)["image_uuid"] = read.key;
    (*record)["offset"] = result.offset + read.delta;
    (*record)["length"] = result.length;
    (*record)["used"] = true;
    (*record)["changed"] = true;
    (*record)["is_interval_cbt"] = m_cbtContext != nullptr;
    (*record)["end_interval"] = read.lastInterval;
    // The bytes were read into their own block: the record takes it over instead of a copy.
    (*record)["buffer"].binary().adopt(result.buffer, static_cast<uint32_t>(result.length));
    send(record);
}

void BackupPrepareWorker::skipBadBlock(const IntervalRead& read, const ReadResult& result)
{
    addStatistic("seek_disk", result);
    const std::string first = toHexString(result.offset);
    const std::string last = toHexString(result.offset + result.length - 1);
    PERENNA_LOG_WARNING(kComponent,
                        "Bad Block at '%llu', skip block size: %llu , volume: '%s', path: '%s' start: '%s', "
                        "end: '%s' \n",
                        static_cast<unsigned long long>(result.offset), static_cast<unsigned long long>(result.length),
                        read.interval.alias_name.c_str(), read.interval.path.c_str(), first.c_str(), last.c_str());
    appendPending({result.offset + read.delta, result.length, result.used, result.changed}, false);
    Json::Value params;
    params["id"] = static_cast<int32_t>(m_event.id);
    params["running_task_id"] = static_cast<int32_t>(m_event.running_task_id);
    params["volume_name"] = read.interval.alias_name;
    params["interval_start"] = first;
    params["interval_end"] = last;
    logRunningTask(7044, params);
}

void BackupPrepareWorker::endOnReadError(const IntervalRead& read, const ReadResult& result, uint64_t position)
{
    int logId = getSnapshotReadErrorEventId(result.error);
    Json::Value params = taskLogParams();
    params["error_code"] = std::to_string(result.error);
    if (result.driverStatus != 0) {
        char status[16];
        std::snprintf(status, sizeof status, "%x", static_cast<unsigned>(result.driverStatus));
        params["error_code"] = status;
    }
    if (logId == 1000) {
        logId = 7020;
    } else {
        params["volume_name"] = read.interval.path;
    }
    logRunningTask(logId, params);
    PERENNA_LOG_INFO(kComponent, "interval read error, rest offset: %lu, rest length: %lu\n",
                     static_cast<unsigned long>(position + read.delta),
                     static_cast<unsigned long>(read.interval.source_end - position));
    coverRest(read, position);
}

void BackupPrepareWorker::appendPending(const PendingRange& range, bool mergeable)
{
    if (range.length == 0) {
        return;
    }
    if (mergeable && !m_pending.empty()) {
        PendingRange& last = m_pending.back();
        if (last.used == range.used && last.changed == range.changed && last.offset + last.length == range.offset) {
            last.length += range.length;
            return;
        }
    }
    m_pending.push_back(range);
}

void BackupPrepareWorker::appendHole(uint64_t from, uint64_t to)
{
    if (to > from) {
        appendPending({from, to - from, false, false}, true);
    }
}

void BackupPrepareWorker::appendTrailingHole(const std::string& key, const DiskInterval& interval)
{
    uint64_t size = 0;
    for (const DiskImage& image : m_context->getSnapshotInfo().disk_images) {
        if (ImageHelper::getImageUuid(image.image_name) == key) {
            size = image.size;
            break;
        }
    }
    PERENNA_LOG_INFO(kComponent, "get image length = %llu, interval end is %llu", static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(interval.destination_end));
    appendHole(interval.destination_end, size);
}

void BackupPrepareWorker::flushPendingRanges(const std::string& key)
{
    for (const PendingRange& range : m_pending) {
        sendRanges(key, range.offset, range.length, range.used, range.changed);
    }
    m_pending.clear();
}

void BackupPrepareWorker::sendUnchangedRanges(const std::string& key, uint64_t offset, uint64_t length)
{
    sendRanges(key, offset, length, true, false);
}

void BackupPrepareWorker::sendRanges(const std::string& key, uint64_t offset, uint64_t length, bool used, bool changed)
{
    const bool cbt = m_cbtContext != nullptr;
    for (const AlignedPiece& piece : splitAligned(offset, length)) {
        auto* record = new PObject();
        (*record)["image_uuid"] = key;
        (*record)["offset"] = piece.offset;
        (*record)["length"] = piece.length;
        (*record)["used"] = used;
        (*record)["changed"] = changed;
        (*record)["is_interval_cbt"] = cbt;
        send(record);
    }
}

void BackupPrepareWorker::sendInitInterval(const std::string& key, const DiskInterval& interval, bool resume)
{
    auto* record = new PObject();
    (*record)["init_interval"] = true;
    (*record)["snapshot_id"] = static_cast<uint64_t>(m_event.snapshot_id);
    (*record)["snapshot_path"] = interval.path;
    (*record)["image_uuid"] = key;
    (*record)["interval_offset"] = interval.destination_start;
    (*record)["interval_type"] = interval.type;
    (*record)["resume"] = resume;
    send(record);
}

void BackupPrepareWorker::sendLastInterval(const DiskInterval& interval)
{
    auto* record = new PObject();
    (*record)["last_interval"] = true;
    (*record)["snapshot_id"] = interval.snapshot_id;
    send(record);
}

bool BackupPrepareWorker::send(PObject* record)
{
    if (!m_manager->push(record, freeRecord)) {
        freeRecord(record);
        return false;
    }
    handover(record);
    return true;
}

bool BackupPrepareWorker::checkFileHash(const DiskInterval& interval)
{
    return md5FileHex(interval.path) == interval.file_hash;
}

void BackupPrepareWorker::logRunningTask(int logId, const Json::Value& params)
{
    ClientLogService::getInstance().insertRunningTaskLog(logId, params, m_event, true, true);
}

Json::Value BackupPrepareWorker::taskLogParams() const
{
    Json::Value params;
    params["id"] = static_cast<int32_t>(m_event.id);
    params["running_task_id"] = static_cast<int32_t>(m_event.running_task_id);
    params["result_uuid"] = m_event.result_uuid;
    return params;
}

void BackupPrepareWorker::resetFilters()
{
    m_usedContext.reset();
    m_cbtContext.reset();
    m_badClusterContext.reset();
}
