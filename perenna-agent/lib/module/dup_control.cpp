/*
 * Follows the current run of adjacent Dup or Zero chunks and gives the short type to the chunks of
 * a run that ends below its minimum length. checkRollback takes chunks in list order; one that
 * breaks the run has the unconfirmed chunks before it marked through _rollback. flushRollback does
 * the same for a run still open at the end. The run's chunks must still stand directly before the
 * iterator passed in.
 */
#include "module/deduping.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::FIXED_CHUNK_LENGTH;
using Iterator = FileJob::ChunkList::iterator;

void DedupingModule::DupControl::reset()
{
    *this = DupControl();
}

// With a minimum of 4, a run of three gives 3 and a fourth chunk brings it to 0.
uint8_t DedupingModule::DupControl::leftCount() const
{
    const bool unconfirmed =
        (_mode == ChunkType::Dup && _count < MinDupRun) || (_mode == ChunkType::Zero && _count < MinZeroRun);
    return unconfirmed ? _count : 0;
}

bool DedupingModule::DupControl::_isContinous(const ChunkInfo& chunk) const
{
    if (_count == 0 || _mode != chunk.getChunkType()) {
        return false;
    }
    switch (_mode) {
    case ChunkType::Zero:
        return chunk.getOffset() == _lastOffset + FIXED_CHUNK_LENGTH;
    case ChunkType::Dup:
        return chunk.getOffset() == _lastOffset + FIXED_CHUNK_LENGTH &&
               _lastDup.isNext(chunk.getChunkAddress(), 1, false);
    case ChunkType::New:
    case ChunkType::Hole:
        return false;
    default:
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "invalid ChunkType[%u] for dup control to check continuity", static_cast<unsigned>(_mode));
    }
}

void DedupingModule::DupControl::_rollback(Iterator end)
{
    for (uint8_t n = leftCount(); n > 0; --n) {
        --end;
        end->setShortType();
    }
}

void DedupingModule::DupControl::checkRollback(Iterator current)
{
    const ChunkInfo& chunk = *current;
    if (chunk.isCopyDup) {
        // _rollback reads the mode and count through leftCount, so it must come before reset.
        _rollback(current);
        reset();
        return;
    }
    if (!_isContinous(chunk)) {
        _rollback(current);
        reset();
        _mode = chunk.getChunkType();
    }
    switch (_mode) {
    case ChunkType::Dup:
        // Counting stops at the minimum, which is enough for leftCount to return 0 however long
        // the run grows.
        if (_count < MinDupRun) {
            ++_count;
        }
        _lastDup = chunk.getChunkAddress();
        _lastOffset = chunk.getOffset();
        break;
    case ChunkType::Zero:
        if (_count < MinZeroRun) {
            ++_count;
        }
        _lastOffset = chunk.getOffset();
        break;
    case ChunkType::New:
    case ChunkType::Hole:
        break;
    default:
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid ChunkType[%u]",
                    static_cast<unsigned>(_mode));
    }
}

void DedupingModule::DupControl::flushRollback(Iterator end)
{
    if (_mode == ChunkType::ShortDup || _mode == ChunkType::ShortZero) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid ChunkType[%u]",
                    static_cast<unsigned>(_mode));
    }
    _rollback(end);
    reset();
}

bool DedupingModule::DupControl::checkTrailingZeroJob(const FileJob& job) const
{
    // True if the Zero job starts exactly one chunk length after the last zero chunk, so the run
    // goes on into it.
    return _mode == ChunkType::Zero && job.getType() == JobType::Zero &&
           job.getOffset() == _lastOffset + FIXED_CHUNK_LENGTH;
}

} // namespace DedupAgent
