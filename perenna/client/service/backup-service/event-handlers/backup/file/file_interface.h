// How the block reader reads a device: positioned reads, the snapshot driver's view of the device, and the
// filters that say which ranges are in use, changed or on bad clusters.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/bad-cluster-utility.h"

class FileInterface {
public:
    virtual ~FileInterface() = default;

    // 0, or -1 when the path cannot be opened.
    virtual int32_t open(const std::string& path) = 0;
    // The bytes read: `length` unless the file ended or the read failed.
    virtual uint64_t read(void* buffer, uint64_t length) = 0;
    // whence 0: from the start, 1: from the current position. 0 or -1.
    virtual int32_t seek(int64_t offset, int32_t whence) = 0;
    virtual int32_t eof() = 0;
    virtual bool hasSnapshotStatus() = 0;
    virtual int32_t getSnapshotStatus() = 0;
    virtual bool shouldStopSnapshotAndKeepCBT() = 0;
    // {error number of the last failed read, whether that was an I/O error}
    virtual std::pair<int32_t, bool> getIoError() = 0;
    // {used, changed}
    virtual std::pair<bool, bool> isRangeNeeded(uint64_t offset, uint64_t length) = 0;
    virtual std::vector<ClusterInterval> getBadIntervals(uint64_t offset, uint64_t length) = 0;
    virtual int32_t getSectorSize() = 0;
    // Reads from `offset` into the buffers in order, without moving the position; safe beside other such reads on
    // other threads (and nothing else at the same time). The bytes read, fewer when the file ends; -1 when the read
    // failed or cannot be done this way (a buffer the file's direct I/O cannot take): readNext then reads the piece.
    virtual int64_t readAt(const iovec* buffers, int count, uint64_t offset) = 0;
};
