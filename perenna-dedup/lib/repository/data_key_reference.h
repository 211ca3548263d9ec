// The bucket reference ranges of a key file: which buckets reference keys of that file. They are
// the records of its .drf file, sorted and disjoint, one record per run of up to 65535 buckets.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/record_iterator.h"

namespace DedupEngine {

class IoHelper;

inline constexpr uint32_t COUNT_BIT_NUM = 16;

// One stored range, a big-endian u64: stream id (8 bits), first bucket id (40 bits), count (16
// bits). The upper 48 bits are the address id of the first bucket, as in a chunk address. Records
// order by that value: stream, then bucket, then count.
class RangeRecord {
public:
    static constexpr uint64_t MAX_BUCKET_ID = (uint64_t{1} << 40) - 1;
    static constexpr uint16_t MAX_COUNT = UINT16_MAX;

    // InvalidArgument for a bucket id beyond 40 bits.
    RangeRecord(uint8_t streamId, uint64_t bucketId, uint16_t count);
    // From the 8 stored bytes.
    explicit RangeRecord(const char* data);

    uint8_t getStreamID() const { return static_cast<uint8_t>(_value >> 56); }
    uint64_t getBucketID() const { return (_value >> COUNT_BIT_NUM) & MAX_BUCKET_ID; }
    uint16_t getCount() const { return static_cast<uint16_t>(_value); }
    uint64_t getAddrID() const { return _value >> COUNT_BIT_NUM; }
    // The first bucket after the range.
    uint64_t getEndBucketId() const { return getBucketID() + getCount(); }
    std::array<char, 8> getData() const;
    static constexpr size_t size() { return 8; }

    bool operator<(const RangeRecord& other) const { return _value < other._value; }
    bool operator==(const RangeRecord& other) const { return _value == other._value; }

private:
    uint64_t _value;
};

// The records of one .drf file, in file order; the record CRC is checked when the last one is passed.
class DataKeyReferenceIterator : public RecordIterator {
public:
    DataKeyReferenceIterator(const orvik::Path& encryptPath, uint64_t fileId, OpenAction act,
                             const std::shared_ptr<IoHelper>& ioHelper);

    RangeRecord operator*() const { return RangeRecord(data()); }

    struct Arrow {
        RangeRecord record;
        const RangeRecord* operator->() const { return &record; }
    };
    Arrow operator->() const { return {**this}; }
};

std::list<RangeRecord> getRangeRecords(const orvik::Path& encryptPath, uint64_t keyFileId,
                                       const std::shared_ptr<IoHelper>& ioHelper);

// Answers whether a bucket lies in the reference ranges of the key file of a key, from the local
// .drf files below an encryption directory. Each key file's ranges are read once, at its first
// query, and kept. Shared by any number of threads.
class DataKeyRef {
public:
    struct Record {
        explicit Record(const RangeRecord& range);

        bool include(uint64_t id) const { return addrID <= id && id < addrID + count; }
        // The whole range lies before `id`.
        bool operator<(uint64_t id) const { return addrID + count <= id; }

        const uint64_t addrID;
        const uint16_t count;
    };

    explicit DataKeyRef(const orvik::Path& encryptPath);

    bool include(uint64_t keyID, uint64_t addrID);

private:
    const std::vector<Record>& _loadRecord(uint64_t keyID);

    const orvik::Path _encyrptPath;
    std::map<uint64_t, std::vector<Record>> _store;
    // Guards the loaded records.
    std::mutex _lock;
};

} // namespace DedupEngine
