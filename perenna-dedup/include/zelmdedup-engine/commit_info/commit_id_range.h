// A run of committed buckets of one stream, from a start to an end address id, both included.
// An address id carries the stream id in bits 40..47 and the bucket id in bits 0..39.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace DedupEngine {

class CommitIdRange {
public:
    static constexpr const char* StartCommitAddrIdKey = "StartCommitAddrId";
    static constexpr const char* EndCommitAddrIdKey = "EndCommitAddrId";

    // Start and end must lie in one stream, the end's bucket not below the start's.
    CommitIdRange(uint64_t startAddrId, uint64_t endAddrId);

    // Moves the end to `addrId` (same stream, not below the end); a refused id changes nothing.
    void append(uint64_t addrId);

    std::pair<uint8_t, uint64_t> getStartStreamAndBucketId() const;
    std::pair<uint8_t, uint64_t> getEndStreamAndBucketId() const;
    uint64_t getStartAddrId() const { return _startAddrId; }
    uint64_t getEndAddrId() const { return _endAddrId; }

    // No range without a value or without both members; exactly one member is refused.
    static std::optional<CommitIdRange> LoadFromJson(const std::optional<Json::Value>& json);

private:
    static void checkRangeValid(uint64_t startAddrId, uint64_t endAddrId);

    uint64_t _startAddrId;
    uint64_t _endAddrId;
};

} // namespace DedupEngine
