// The first stage of the backup pipeline: walks the disk images of the running backup in order, reads the used and
// changed blocks of each interval's device and sends interval markers, data records and range records, so that the
// records of one image cover it exactly once, in image-offset order.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "agent-backup-utils/platform/cbt-context.h"
#include "agent-backup-utils/platform/used-context.h"
#include "event-handlers/backup/file/block_file_reader.h"
#include "perenna-client/base/pobject.h"
#include "pipeline_worker.h"
#include "platform/linux/bad-cluster-context.h"
#include "state/backup_context.h"

class BackupPrepareWorker : public PipelineWorker {
public:
    explicit BackupPrepareWorker(BackupContext* context) : m_context(context) {}

    void run() override;

    // Reads one interval from `resumeDelta` bytes into it (0: from its start); a leading hole is sent from
    // `holeStart` when reading from the start, a trailing hole to the image size after the image's last interval.
    // 0, or -1 with the rest of the interval sent as unchanged ranges.
    int prepareIntervalData(const std::string& key, const DiskInterval& interval, int32_t clusterSize,
                            bool lastInterval, uint64_t resumeDelta, uint64_t holeStart);

private:
    struct PendingRange {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool used = false;
        bool changed = false;
    };

    // One interval being read: its image key, whether it is the image's last, and the shift from device offsets
    // to image offsets.
    struct IntervalRead {
        const std::string& key;
        const DiskInterval& interval;
        bool lastInterval;
        uint64_t delta;
    };

    // false when the run must end (the pipeline status is then "error").
    bool prepareImage(const DiskImage& image, const std::string& lastVolume);
    bool setUpFilters(const DiskImage& image, const DiskInterval& interval);
    void skipInterval(const std::string& key, const DiskInterval& interval, bool lastInterval, uint64_t resumeDelta,
                      uint64_t holeStart);
    int readInterval(const std::string& key, const DiskInterval& interval, int32_t clusterSize, bool lastInterval,
                     uint64_t readStart);
    // The rest of the interval from `deviceOffset` on, as unchanged ranges after the pending ones.
    void coverRest(const IntervalRead& read, uint64_t deviceOffset);
    void addStatistic(const char* step, const ReadResult& result);
    void reportOpenFailure(const std::string& path, int error);
    void sendData(const IntervalRead& read, const ReadResult& result);
    void skipBadBlock(const IntervalRead& read, const ReadResult& result);
    // The log line and event of a failed read; the rest is covered from the reader's `position`.
    void endOnReadError(const IntervalRead& read, const ReadResult& result, uint64_t position);
    void appendPending(const PendingRange& range, bool mergeable);
    void appendHole(uint64_t from, uint64_t to);
    void appendTrailingHole(const std::string& key, const DiskInterval& interval);
    void flushPendingRanges(const std::string& key);
    void sendUnchangedRanges(const std::string& key, uint64_t offset, uint64_t length);
    void sendRanges(const std::string& key, uint64_t offset, uint64_t length, bool used, bool changed);
    void sendInitInterval(const std::string& key, const DiskInterval& interval, bool resume);
    void sendLastInterval(const DiskInterval& interval);
    // Admits and hands on the record; false (the record freed) when the pipeline stopped.
    bool send(PObject* record);
    bool checkFileHash(const DiskInterval& interval);
    void logRunningTask(int logId, const Json::Value& params);
    Json::Value taskLogParams() const;
    void resetFilters();

    std::list<PendingRange> m_pending;
    BackupContext* m_context;
    BackupRestoreEvent m_event;
    std::unique_ptr<agentbackuputils::UsedContext> m_usedContext;
    std::unique_ptr<agentbackuputils::CbtContext> m_cbtContext;
    std::unique_ptr<BadClusterContext> m_badClusterContext;
};

// The alias name of the last interval over all images whose type is a snapshot and whose alias is not empty; "" when
// none qualifies.
std::string findLastVolumeInterval(const SnapshotInfo& snapshot);

// The fallback read size of an image's intervals: sector size times sectors per cluster of the disk's first volume in
// the device specification's layout; 4096 for disk number -1, a disk not in the layout, or a product that is not a
// power of two from 512 bytes to 1 MiB.
int32_t intervalClusterSize(const SnapshotInfo& snapshot, int32_t diskNumber);
