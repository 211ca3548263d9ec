#include "zelmdedup-engine/commit_info/commit_id_range.h"

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace DedupEngine {

namespace {

constexpr unsigned StreamShift = 40;
constexpr uint64_t BucketIdMask = (uint64_t{1} << StreamShift) - 1;

std::pair<uint8_t, uint64_t> split(uint64_t addrId)
{
    return {static_cast<uint8_t>(addrId >> StreamShift), addrId & BucketIdMask};
}

} // namespace

CommitIdRange::CommitIdRange(uint64_t startAddrId, uint64_t endAddrId)
    : _startAddrId(startAddrId), _endAddrId(endAddrId)
{
    checkRangeValid(_startAddrId, _endAddrId);
}

void CommitIdRange::checkRangeValid(uint64_t startAddrId, uint64_t endAddrId)
{
    const auto [startStream, startBuk] = split(startAddrId);
    const auto [endStream, endBuk] = split(endAddrId);
    if (startStream != endStream) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "startAddrId[%lu] and endAddrId[%lu] should have the same streamID", startAddrId, endAddrId);
    }
    if (endBuk < startBuk) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "startBuk[%lu] should <= endBuk[%lu], stream[%u]", startBuk,
                    endBuk, static_cast<unsigned>(startStream));
    }
}

void CommitIdRange::append(uint64_t addrId)
{
    checkRangeValid(_endAddrId, addrId);
    _endAddrId = addrId;
}

std::pair<uint8_t, uint64_t> CommitIdRange::getStartStreamAndBucketId() const
{
    return split(_startAddrId);
}

std::pair<uint8_t, uint64_t> CommitIdRange::getEndStreamAndBucketId() const
{
    return split(_endAddrId);
}

std::optional<CommitIdRange> CommitIdRange::LoadFromJson(const std::optional<Json::Value>& json)
{
    if (!json) {
        return std::nullopt;
    }
    const std::optional<uint64_t> start = orvik::fmt::tryGetUint64Member(*json, StartCommitAddrIdKey);
    const std::optional<uint64_t> end = orvik::fmt::tryGetUint64Member(*json, EndCommitAddrIdKey);
    if (start.has_value() != end.has_value()) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid commit range [%s]", orvik::fmt::to_string(*json).c_str());
    }
    if (!start) {
        return std::nullopt;
    }
    return CommitIdRange(*start, *end);
}

} // namespace DedupEngine
