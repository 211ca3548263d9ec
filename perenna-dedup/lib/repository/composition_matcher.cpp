/*
 * Answers address lookups for one record at a time on top of CompositionRead. prepare has to come
 * first and selects the record; after that, single offsets and ranges can be asked for. Both kinds
 * of lookup share _currentChunkMapRead and _lastAccessedOffset, so in sequential mode a range
 * lookup also limits which offsets may follow.
 */
#include "repository/composition_matcher.h"

#include <cinttypes>
#include <limits>

#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

CompositionMatcher::CompositionMatcher(const orvik::Path& compositionPath, uint8_t streamId, uint64_t sessionId,
                                       bool blRandAccess)
    : _pCompositionReader(
          std::make_unique<CompositionRead>(compositionPath, streamId, sessionId, blRandAccess, !blRandAccess,
                                            IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(),
                                                              orvik::Path(), IoHelper::Mode::Default))),
      _blRandAccess(blRandAccess)
{}

uint64_t CompositionMatcher::prepare(uint64_t headOff)
{
    const uint64_t mapNum = _pCompositionReader->prepare(headOff).first;
    // Offsets start again at 0 in each record, so a map kept from the previous one could otherwise
    // answer for the wrong file.
    _currentChunkMapRead = ChunkMapRead();
    _lastAccessedOffset = 0;
    return mapNum;
}

void CompositionMatcher::_updateLastAccessedOffset(std::initializer_list<uint64_t> accessingOffsets)
{
    if (_blRandAccess) {
        return;
    }
    // Equal offsets pass. For a range, the start is stored before the end is compared, so an end
    // below its start is refused too.
    for (const uint64_t offset : accessingOffsets) {
        if (offset < _lastAccessedOffset) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid backward offset [%lu] compares to [%lu]",
                        static_cast<unsigned long>(offset), static_cast<unsigned long>(_lastAccessedOffset));
        }
        _lastAccessedOffset = offset;
    }
}

CompositionMatcher::SourceAddressInfo CompositionMatcher::getSourceAddressInfo(uint64_t offset)
{
    _updateLastAccessedOffset({offset});
    // A reference, so the checks below see the map that seekMap stores, not the earlier one.
    const ChunkMapRead& current = _currentChunkMapRead;
    // Random access may go back, so it also has to compare the start of the map. In sequential
    // mode the end is enough.
    const bool reusable =
        !current.empty() && offset < current.getEndOffset() && (!_blRandAccess || offset >= current.getOffset());
    if (!reusable) {
        _currentChunkMapRead = _pCompositionReader->seekMap(offset);
        if (_currentChunkMapRead.empty()) {
            return {};
        }
    }
    if (offset < current.getOffset() || offset >= current.getEndOffset()) {
        return {};
    }
    SourceAddressInfo info;
    info.isSourceAddressFound = true;
    // A zero chunk counts as found, but sourceAddress keeps its default value, so callers must
    // look at the zero flag first.
    if (current.isZero()) {
        info.isSourceChunkTypeZero = true;
        return info;
    }
    info.sourceAddress = current.getAddress().advance(current.getAddressShift(offset), false);
    return info;
}

CompositionMatcher::RangeChunkMapReadInfo CompositionMatcher::getRangeChunkMapReadInfo(uint64_t startOffset,
                                                                                       uint64_t endOffset)
{
    _updateLastAccessedOffset({startOffset, endOffset});
    ORVIK_LOG_DEBUG("startOffset = %lu, endOffset = %lu", static_cast<unsigned long>(startOffset),
                    static_cast<unsigned long>(endOffset));
    RangeChunkMapReadInfo info;
    info.chunkMapReadsInRange = CompositionRead::GetChunkMapReadsInRange(*_pCompositionReader, startOffset, endOffset,
                                                                         nullptr, std::numeric_limits<uint32_t>::max());
    // The range excludes endOffset, so the map there is looked up separately. It is empty if no
    // map covers that offset, and it is kept for the next lookup.
    _currentChunkMapRead = _pCompositionReader->seekMap(endOffset);
    info.endOffsetChunkMapRead = _currentChunkMapRead;
    return info;
}

} // namespace DedupEngine
