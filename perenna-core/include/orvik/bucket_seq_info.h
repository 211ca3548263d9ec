// The bucket sequence position that the bucket-data reads of a restore refer to.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "orvik/const"

namespace orvik {

// The bucket sequence position that a restore's bucket-data reads refer to: from bucket
// `_availBukId` on, chunks of the stream (any stream when none is set) are read at `_seqId`.
class BucketSeqInfo {
public:
    static constexpr uint64_t NoneSeqID = orvik::NoneSeqID;

    BucketSeqInfo() = default;
    BucketSeqInfo(uint64_t availBukId, uint8_t streamId, uint64_t seqId);
    // {"avail_bucket_id", "stream_id" (optional), "seq_id"}
    explicit BucketSeqInfo(const Json::Value& val);

    // The sequence id for a chunk in bucket chunkAddrBukId of stream chunkAddrStreamId, or NoneSeqID.
    uint64_t find(uint8_t chunkAddrStreamId, uint64_t chunkAddrBukId) const;
    bool empty() const { return _seqId == NoneSeqID; }
    Json::Value toJson() const;
    std::string str() const;

    // Whether a cached sequence satisfies a request; a request older than the cache is an error.
    static bool isMatch(uint64_t seqIdWant, uint64_t seqIdCache);

private:
    uint64_t _availBukId = ~uint64_t{0};
    std::optional<uint8_t> _streamId;
    uint64_t _seqId = NoneSeqID;
};

} // namespace orvik
