/*
 * Ties a sequence id to a lowest bucket id and an optional stream id, and turns that triple into
 * JSON and log text and back. find() tests a chunk address against those bounds and answers with
 * the sequence id or NoneSeqID, while the static isMatch() compares a wanted id with a cached one.
 */
#include "orvik/bucket_seq_info.h"

#include <string>

#include "orvik/exception/throw.h"
#include "orvik/fmt.h"

namespace orvik {

BucketSeqInfo::BucketSeqInfo(uint64_t availBukId, uint8_t streamId, uint64_t seqId)
    : _availBukId(availBukId), _streamId(streamId), _seqId(seqId)
{}

BucketSeqInfo::BucketSeqInfo(const Json::Value& val)
{
    _availBukId = orvik::fmt::get_uint64_member(val, "avail_bucket_id");
    // Without the member _streamId stays empty, and find() then accepts a chunk of any stream.
    if (orvik::fmt::is_member(val, "stream_id")) {
        _streamId = static_cast<uint8_t>(orvik::fmt::get_uint_member(val, "stream_id"));
    }
    _seqId = orvik::fmt::get_uint64_member(val, "seq_id");
}

uint64_t BucketSeqInfo::find(uint8_t chunkAddrStreamId, uint64_t chunkAddrBukId) const
{
    if (_seqId == NoneSeqID) {
        return NoneSeqID;
    }
    if (_streamId.has_value() && *_streamId != chunkAddrStreamId) {
        return NoneSeqID;
    }
    // The bound is inclusive: with _availBukId 10, bucket 10 gets _seqId and bucket 9 gets
    // NoneSeqID.
    if (chunkAddrBukId < _availBukId) {
        return NoneSeqID;
    }
    return _seqId;
}

Json::Value BucketSeqInfo::toJson() const
{
    Json::Value value(Json::objectValue);
    value["avail_bucket_id"] = Json::UInt64(_availBukId);
    if (_streamId.has_value()) {
        value["stream_id"] = Json::Int(*_streamId);
    }
    value["seq_id"] = Json::UInt64(_seqId);
    return value;
}

std::string BucketSeqInfo::str() const
{
    std::string text = "avail_bucket_id: [" + std::to_string(_availBukId) + "], ";
    if (_streamId.has_value()) {
        text += "stream_id: [" + std::to_string(*_streamId) + "] ";
    }
    return text + "seq_id: [" + std::to_string(_seqId) + "] ";
}

// Has three outcomes for ordinary ids: 5 wanted with 5 cached is true, 7 with 5 is false, and 3
// with 5 throws. A wanted NoneSeqID accepts whatever is cached.
bool BucketSeqInfo::isMatch(uint64_t seqIdWant, uint64_t seqIdCache)
{
    if (seqIdWant == seqIdCache || seqIdWant == NoneSeqID) {
        return true;
    }
    if (seqIdWant > seqIdCache) {
        return false;
    }
    ORVIK_THROW(orvik::exception::InvalidRequest,
                "request seq id [%lu] should NOT be smaller than seq id in cache [%lu]",
                static_cast<unsigned long>(seqIdWant), static_cast<unsigned long>(seqIdCache));
}

} // namespace orvik
