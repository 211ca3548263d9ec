#include "zelmdedup-engine/util/segment_info.h"

#include <algorithm>

#include "orvik/exception/throw.h"
#include "orvik/struct"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr size_t ListCountLength = sizeof(uint64_t);

} // namespace

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, const ChunkAddress& addr)
    : _type(type), _offset(offset), _blAddr(has_address(type)), _blFingerprint(has_fingerprint(type))
{
    if (_blAddr) {
        _addr = addr;
    }
}

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, const ChunkAddress& addr, const ChunkAddress& copySrcAddr)
    : SegmentInfo(type, offset, addr)
{
    _copySrcChunkAddr = copySrcAddr;
}

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, const ChunkAddress& addr, uint64_t count)
    : SegmentInfo(type, offset, addr)
{
    _num = count;
}

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, uint64_t count) : SegmentInfo(type, offset, ChunkAddress())
{
    if (_blAddr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "ChunkType[%u] without address", static_cast<unsigned>(type));
    }
    if (count == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid empty segment");
    }
    _num = count;
}

SegmentInfo::SegmentInfo(std::string_view data)
    : SegmentInfo(static_cast<ChunkType>(data[OFF_TYPE]), loadBigEndian<uint64_t>(data.data() + OFF_OFFSET),
                  ChunkAddress())
{
    _num = loadBigEndian<uint64_t>(data.data() + OFF_NUM);
    if (_blAddr) {
        _addr = ChunkAddress(loadBigEndian<uint64_t>(data.data() + OFF_CHUNK_ADDR));
    }
}

bool SegmentInfo::_continues(ChunkType type, uint64_t offset) const
{
    return type == _type && offset == getEndOffset();
}

bool SegmentInfo::tryExpand(ChunkType type, uint64_t offset, const ChunkAddress& addr)
{
    if (!_continues(type, offset) || (_blAddr && !_addr.isNext(addr, _num, true))) {
        return false;
    }
    ++_num;
    return true;
}

bool SegmentInfo::tryExpand(ChunkType type, uint64_t offset, const ChunkAddress& addr, const ChunkAddress& copySrcAddr)
{
    if (!_continues(type, offset)) {
        return false;
    }
    if (_blAddr && !(_addr.isNext(addr, _num, true) && _copySrcChunkAddr.isAddressSet() && copySrcAddr.isAddressSet() &&
                     _copySrcChunkAddr.isNext(copySrcAddr, _num, true))) {
        return false;
    }
    ++_num;
    return true;
}

bool SegmentInfo::tryExpand(ChunkType type, uint64_t offset, uint64_t count)
{
    if (!_continues(type, offset)) {
        return false;
    }
    if (_blAddr) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid use of tryExpand, no address given");
    }
    _num += count;
    return true;
}

uint64_t SegmentInfo::getEndOffset() const
{
    return _offset + _num * FIXED_CHUNK_LENGTH;
}

const ChunkAddress& SegmentInfo::getAddress() const
{
    if (!_blAddr) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid usage");
    }
    return _addr;
}

void SegmentInfo::addFingerprint(const uint8_t* fingerprint)
{
    Fingerprint& added = _vFingerprint.emplace_back();
    std::copy(fingerprint, fingerprint + CHUNK_HASH_LENGTH, added.begin());
}

std::string SegmentInfo::serialize() const
{
    std::string data(SERIALIZED_LENGTH, '\0');
    storeBigEndian(data.data() + OFF_OFFSET, _offset);
    data[OFF_TYPE] = static_cast<char>(_type);
    storeBigEndian(data.data() + OFF_NUM, _num);
    if (_blAddr) {
        storeBigEndian(data.data() + OFF_CHUNK_ADDR, _addr.exportData());
    }
    return data;
}

std::string SegmentInfo::serializeList(const std::list<SegmentInfo>& segments)
{
    std::string data(ListCountLength, '\0');
    storeBigEndian(data.data(), static_cast<uint64_t>(segments.size()));
    data.reserve(ListCountLength + SERIALIZED_LENGTH * segments.size());
    for (const auto& segment : segments) {
        data += segment.serialize();
    }
    return data;
}

std::list<SegmentInfo> SegmentInfo::deserializeList(std::string_view data)
{
    if (data.size() < ListCountLength) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid string size [%zu]", data.size());
    }
    const uint64_t count = loadBigEndian<uint64_t>(data.data());
    const size_t body = data.size() - ListCountLength;
    // Divided rather than multiplied: a forged count must not wrap around to a matching length.
    if (body % SERIALIZED_LENGTH != 0 || body / SERIALIZED_LENGTH != count) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid string size [%lu][%zu]",
                    static_cast<unsigned long>(count), data.size());
    }
    std::list<SegmentInfo> segments;
    for (size_t at = ListCountLength; at < data.size(); at += SERIALIZED_LENGTH) {
        segments.emplace_back(data.substr(at, SERIALIZED_LENGTH));
    }
    return segments;
}

orvik::TransferInfo parseTransferInfo(const std::list<SegmentInfo>& segments)
{
    orvik::TransferInfo info;
    for (const auto& segment : segments) {
        switch (segment.getType()) {
        case ChunkType::New:
        case ChunkType::ShortDup:
        case ChunkType::ShortZero:
            info.blkNew += segment.getNum();
            break;
        case ChunkType::Dup:
            info.blkDup += segment.getNum();
            break;
        case ChunkType::Zero:
            info.blkZero += segment.getNum();
            break;
        case ChunkType::Hole:
            info.blkHole += segment.getNum();
            break;
        case ChunkType::Raw:
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk type[%u]",
                        static_cast<unsigned>(segment.getType()));
        default:
            break;
        }
    }
    return info;
}

} // namespace DedupEngine
