// The write path of a stream session: records of the shared write buffer and clone ranges become
// ordered file jobs of the stream's chain; closing a file; the read command the worker refuses.
#include <algorithm>
#include <cstring>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/utility"
#include "worker/worker_session_impl.h"
#include "zelmdedup-agent/backup_reader/meta_result.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/util/compress_type.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

using DedupEngine::ChunkType;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;

// A job's count() is in these units, so count() * Unit is the stretch of the file the job covers.
constexpr uint64_t Unit = DedupEngine::FIXED_CHUNK_LENGTH;
// A data job is handed to the chain once it holds this many units; a longer stretch goes on in a
// new job that starts where the full one ended.
constexpr uint64_t MaxDataJobUnits = 1024;
// A new hole job starts only at a multiple of this; processData passes over the part of a hole
// that lies before the boundary.
constexpr uint64_t HoleUnit = OrderedFileJob::HoleUnit;
// Fingerprint and stored length in front of each entry of a compressed-chunk record.
constexpr uint64_t FingerprintBytes = 32;
// 32 bytes of fingerprint and 2 of length make 34 bytes in front of an entry's stored bytes, and
// they are there even when the entry stores nothing.
constexpr uint64_t EntryHeadBytes = FingerprintBytes + 2;

} // namespace

// Gives the address of a record's bytes as base of the shared buffer, plus start of the slot
// (shmOffset, computed in doWrite), plus the record's offset inside the slot. Both numbers are
// known to be non-negative before they are cast and added, so the unsigned sum cannot wrap. The
// result points into shared memory and owns nothing, which is why the callers that keep bytes copy
// them first.
const char* WorkerSession::impl::recordBytes(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmOffset) const
{
    // A record reads its own slot only: a client cannot make the worker read past it.
    if (rec.slotOffset < 0 || rec.len <= 0 ||
        static_cast<uint64_t>(rec.slotOffset) + static_cast<uint64_t>(rec.len) > ShmSlotLen) {
        // A record that ends exactly at ShmSlotLen is still accepted; one byte more is refused.
        ORVIK_THROW(InvalidArgument, "bad parameter");
    }
    if (!st.pShmWriteData) {
        ORVIK_THROW(InvalidArgument, "null shmData");
    }
    return static_cast<const char*>(st.pShmWriteData->cget()) + shmOffset + static_cast<uint32_t>(rec.slotOffset);
}

// Runs the records of one request in order and returns whether the chain reported itself full,
// together with the sum of the record lengths. There is no rollback: if the third record throws,
// the jobs and the offset made by the first two stay in the session state.
std::pair<bool, uint64_t> WorkerSession::impl::doWrite(const RequestCmd::WriteShm& breq)
{
    // The cast to an unsigned type lets one comparison cover negative ids too: -1 becomes 65535
    // and fails the test, so slots 0 and 1 remain.
    const auto slot = static_cast<uint16_t>(breq.bufSlotId);
    if (slot > 1) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", static_cast<int>(breq.bufSlotId), -1,
                    2);
    }
    // Slot 0 starts at byte 0 of the shared buffer and slot 1 at ShmSlotLen, right behind it.
    const auto shmOffset = static_cast<uint32_t>(slot * ShmSlotLen);
    ORVIK_LOG_DEBUG("[%s] [CMD] WriteShm: cur_offset[%ld], bufSlotId[%d]", getStreamName().c_str(),
                    static_cast<long>(st.curOffset), static_cast<int>(breq.bufSlotId));
    if (breq.records.empty()) {
        ORVIK_THROW(InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(0));
    }
    bool isStopRecv = false;
    uint64_t writeBytes = 0;
    for (const RequestCmd::WriteShm::DataRecord& rec : breq.records) {
        ORVIK_LOG_DEBUG("[%s] [CMD] WriteShm Record: req_offset:[%ld], leng[%ld], type[%u], cur_offset[%ld], "
                        "chargeType[%u]",
                        getStreamName().c_str(), static_cast<long>(rec.offset), static_cast<long>(rec.len),
                        static_cast<unsigned>(rec.type), static_cast<long>(st.curOffset),
                        static_cast<unsigned>(rec.chargeType));
        // Charge info is stored as changes, not per record: an entry says from which offset a type
        // applies. The last type lives in the session state, so a run of equal types across
        // several requests, or across a clone, adds one entry. Closing the file sets it back to
        // None.
        if (rec.chargeType != st.lastChargeType) {
            st.curOpenFile->pChargeInfo->add(static_cast<uint64_t>(rec.offset), rec.chargeType);
            st.lastChargeType = rec.chargeType;
            ORVIK_LOG_INFO("[%s] [CMD] WriteShm: add charge info, req_offset:[%lu], leng[%lu], type[%u], "
                           "cur_offset[%lu], chargeType[%u]",
                           getStreamName().c_str(), static_cast<unsigned long>(rec.offset),
                           static_cast<unsigned long>(rec.len), static_cast<unsigned>(rec.type),
                           static_cast<unsigned long>(st.curOffset), static_cast<unsigned>(rec.chargeType));
        }
        // A file is written forwards only. With st.curOffset at 8 units, a record at 8 or 12 is
        // taken and one at 7 is refused; a gap that is jumped over gets no chunk.
        if (rec.offset < 0 || rec.offset < static_cast<int64_t>(st.curOffset)) {
            ORVIK_THROW(InvalidArgument, "[WorkerSession] illegal offset: [%ld], cur_offset[%ld]",
                        static_cast<long>(rec.offset), static_cast<long>(st.curOffset));
        }
        // The limit is tested by subtraction because offset + len could itself overflow a signed
        // 64-bit value. The offset is known to be non-negative here, so the subtraction cannot
        // overflow.
        if (rec.len <= 0 || rec.len > std::numeric_limits<int64_t>::max() - rec.offset) {
            ORVIK_THROW(InvalidArgument, "[WorkerSession] illegal request len: [%ld]", static_cast<long>(rec.len));
        }
        st.curOpenFile->moveDefragmentIter(static_cast<uint64_t>(rec.offset));
        bool isFull = false;
        // The mode belongs to the engine state and not to the record, so it decides how the same
        // record layout is read: plain blocks, entries with fingerprints, or chunk descriptions
        // with offsets of their own.
        switch (pEngineState->getBackupFileMode()) {
        case BackupFileMode::Normal:
            isFull = processData(rec, shmOffset);
            break;
        case BackupFileMode::CompressedChunk:
            isFull = processCompressedChunkData(rec, shmOffset);
            break;
        case BackupFileMode::Copy:
            isFull = processChunkedData(rec, shmOffset);
            break;
        default:
            break;
        }
        // One full report is enough to stop receiving, yet the remaining records are still
        // processed, because the request has been accepted as a whole.
        isStopRecv = isStopRecv || isFull;
        // This counts record bytes, not file bytes: in compressed-chunk mode it includes the entry
        // heads and the compressed size. It feeds the performance figures and not the offset.
        writeBytes += static_cast<uint64_t>(rec.len);
    }
    return {isStopRecv, writeBytes};
}

// Turns one data, zero or hole record into chunks of the current job, asking prepareJob for a
// suitable job whenever the range granted before is used up. The other two modes send their hole
// records here as well, and the copy mode its zero records.
bool WorkerSession::impl::processData(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmOffset)
{
    const auto offset = static_cast<uint64_t>(rec.offset);
    const auto cbData = static_cast<uint64_t>(rec.len);
    const bool isHole = rec.type == DedupEngine::Hole;
    // A hole may have an odd length since its tail is dropped below; data and zeros must fill
    // whole units, because data is sliced by Unit.
    if (!orvik::isAligned(offset) || (!isHole && !orvik::isAligned(cbData))) {
        ORVIK_THROW(DedupException, "impossible for not aligned case: offset[%lu], [%lu] ",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(cbData));
    }
    ChunkType kind = ChunkType::Raw;
    switch (rec.type) {
    case DedupEngine::Hole:
        kind = ChunkType::Hole;
        break;
    case DedupEngine::Zero:
        kind = ChunkType::Zero;
        break;
    case DedupEngine::Data:
        // One copy of the record; its blocks travel on as slices of it.
        recordBuffer.copy(recordBytes(rec, shmOffset), cbData);
        break;
    default:
        break;
    }
    bool isFull = false;
    // cbDone is the part of the record dealt with, whether added or skipped. jobEndOff is the file
    // offset up to which the current job may be filled; starting at 0 it makes the first piece ask
    // for a job.
    uint64_t cbDone = 0;
    uint64_t jobEndOff = 0;
    while (cbDone < cbData) {
        const uint64_t p = offset + cbDone;
        const uint64_t remaining = cbData - cbDone;
        if (isHole) {
            // A tail shorter than a unit is not recorded; holes start on 128 KiB boundaries.
            if (remaining < Unit) {
                break;
            }
            // A hole that directly follows an open hole job may go on at any unit; the boundary
            // rule is for the start of a new one. So a long hole sent in several records stays one
            // job.
            const bool continuesHole =
                st.pCurJob && st.pCurJob->getType() == JobType::Hole && st.pCurJob->endOffset() == p;
            if (!continuesHole && p % HoleUnit != 0) {
                // Moves on to the next boundary without adding a chunk. A hole at 32 KiB skips 96
                // KiB and is recorded from 128 KiB on; if it ends before that, min() keeps the
                // skip inside the record and nothing is recorded.
                cbDone += std::min(remaining, HoleUnit - p % HoleUnit);
                continue;
            }
        }
        // prepareJob may hand over the current job and open another, so st.pCurJob must be read
        // afresh after this call.
        if (p >= jobEndOff) {
            const auto [full, end] = prepareJob(rec.type, p, remaining);
            isFull = isFull || full;
            jobEndOff = end;
        }
        if (!st.pCurJob) {
            ORVIK_THROW(orvik::exception::Exception, "no job to add chunks");
        }
        uint64_t cbStep = 0;
        // Data goes in one unit at a time, as each block is a chunk with its own slice. Zeros and
        // holes carry no bytes, so a single call covers everything up to the end of the granted
        // range.
        if (rec.type == DedupEngine::Data) {
            st.pCurJob->_addChunk(p, recordBuffer.slice(cbDone, Unit));
            cbStep = Unit;
        } else {
            // For a hole the range ends at the last whole unit: 10.5 units from a boundary add 10,
            // and the next turn finds half a unit left and stops.
            cbStep = std::min(remaining, jobEndOff - p);
            st.pCurJob->addChunk(kind, cbStep);
        }
        cbDone += cbStep;
    }
    // Skipped parts of a hole count as written, a dropped tail does not: after the hole of 10.5
    // units the next record may start at unit 10.
    st.curOffset = offset + cbDone;
    st.isDirty = true;
    return isFull;
}

// Makes sure st.pCurJob can take data of dType at dataOff, and returns whether a hand-over filled
// the chain and the file offset at which the caller must ask again. leng is what remains of the
// record, so the choice of job type can change in the middle of a record.
std::pair<bool, uint64_t> WorkerSession::impl::prepareJob(DedupEngine::DataType dType, uint64_t dataOff, uint64_t leng)
{
    const bool blAligned = orvik::isAligned(dataOff);
    const uint64_t alignedOff = orvik::leftAlign(dataOff);
    const uint64_t L = orvik::leftAlign(leng);
    bool isFull = false;
    // enqueue() stands on the left so that it runs even when isFull is already true.
    const auto push = [&] { isFull = enqueue() || isFull; };
    // A job takes its sequence id when it is made, but the id is used up only by enqueue(). An old
    // job must therefore be handed over first, or two jobs would carry the same id.
    const auto create = [&](JobType type, uint64_t end) -> std::pair<bool, uint64_t> {
        if (st.pCurJob) {
            ORVIK_THROW(DedupException, "create new job with existing job");
        }
        st.pCurJob = std::make_unique<OrderedFileJob>(st.curOpenFile, type, alignedOff, st.jobSeqID);
        return {isFull, end};
    };
    // Chunks are appended at the end of a job, so a job cannot contain a gap. If the new data does
    // not start exactly there, the job is finished as it is.
    if (st.pCurJob && alignedOff != st.pCurJob->endOffset()) {
        push();
    }
    if (st.pCurJob) {
        const JobType type = st.pCurJob->getType();
        const uint64_t count = st.pCurJob->count();
        // An open data job with room takes zeros of any length, too, so a long zero record first
        // fills it up and only the rest can become a zero job. The returned end is DataJobBytes
        // less what the job already holds.
        if (type == JobType::Data && count < MaxDataJobUnits &&
            (dType == DedupEngine::Data || dType == DedupEngine::Zero)) {
            return {isFull, alignedOff + DataJobBytes - count * Unit};
        }
        // Holes are not mixed into a data job: it is handed over early and the hole gets its own.
        if (type == JobType::Data && count < MaxDataJobUnits && dType == DedupEngine::Hole) {
            push();
            return blAligned ? create(JobType::Hole, alignedOff + L) : create(JobType::Data, alignedOff + DataJobBytes);
        }
        // A zero job has no unit limit and simply grows by the whole units of the new piece.
        if (type == JobType::Zero && dType == DedupEngine::Zero && leng >= Unit && blAligned) {
            return {isFull, alignedOff + L};
        }
        if (type == JobType::Hole && dType == DedupEngine::Hole && blAligned) {
            if (leng >= Unit) {
                return {isFull, alignedOff + L};
            }
            push();
            return create(JobType::Hole, alignedOff + L);
        }
        // doClone hands its job over before it returns, so a clone job found open here means that
        // order was broken.
        if (type == JobType::Clone) {
            ORVIK_THROW(DedupException, "invalid workflow: prepare clone job");
        }
        // Reached by a full data job and by a change of type, such as data after a zero job. From
        // here on there is no current job and the type is chosen anew.
        push();
    }
    // Below 1 MiB, zeros start a data job, which later data can join; a separate zero job is made
    // for longer runs. So 512 KiB of zeros open a data job, while 2 MiB open a zero job of exactly
    // that length.
    if (dType != DedupEngine::Hole && leng < 1048576) {
        return create(JobType::Data, alignedOff + DataJobBytes);
    }
    if (!blAligned) {
        return create(JobType::Data, alignedOff + DataJobBytes);
    }
    if (dType == DedupEngine::Zero) {
        return create(JobType::Zero, alignedOff + L);
    }
    if (dType == DedupEngine::Hole) {
        return create(JobType::Hole, alignedOff + L);
    }
    return create(JobType::Data, alignedOff + DataJobBytes);
}

// Hands the current job to the chain and leaves st.pCurJob null, also when the job is dropped or
// the chain throws. Returns whether the chain is full, which asks the caller to stop receiving;
// this job has been given over all the same.
bool WorkerSession::impl::enqueue()
{
    if (!st.pCurJob) {
        ORVIK_THROW(DedupException, "enqueue null job");
    }
    // An empty job is dropped without using its sequence id, so the ids in the chain have no gap.
    // One that carries the end of the file must go through even when empty, as closing depends on
    // it.
    if (st.pCurJob->empty() && !st.pCurJob->isEOF()) {
        st.pCurJob.reset();
        return false;
    }
    ORVIK_LOG_DEBUG("ENQUEUE seqID[%ld] dataOff[%ld], endOff[%ld]", static_cast<long>(st.pCurJob->seqID),
                    static_cast<long>(st.pCurJob->dataOff), static_cast<long>(st.pCurJob->endOffset()));
    StreamState& stream = getStreamState();
    // The size and the file's path are read before the move below, after which st.pCurJob is null.
    const uint64_t written = st.pCurJob->getSpaceCount() * Unit;
    stream.progress().manageTotalWrittenSize().fetch_add(written);
    stream.progress().manageFileProgress(st.pCurJob->opFile->dstRelPath).manageTotalWrittenSize().fetch_add(written);
    bool isFull = false;
    std::unique_ptr<Job> job = std::move(st.pCurJob);
    pChain->enqueue(std::move(job), isFull);
    // Counted only after the chain has taken the job, so the order of the ids is the order of the
    // hand-over.
    ++st.jobSeqID;
    return isFull;
}

// Reads a record made of entries, each a fingerprint, a two-byte length and that many stored
// bytes. Each entry stands for one full Unit of the file however few bytes it stores, so the
// position in the record and the position in the file advance separately.
bool WorkerSession::impl::processCompressedChunkData(const RequestCmd::WriteShm::DataRecord& rec,
                                                     uint32_t shmSlotOffset)
{
    const auto offset = static_cast<uint64_t>(rec.offset);
    if (!orvik::isAligned(offset)) {
        ORVIK_THROW(InvalidArgument, "[WorkerSession] illegal offset: [%ld], len[%ld]", static_cast<long>(rec.offset),
                    static_cast<long>(rec.len));
    }
    if (rec.type == DedupEngine::Hole) {
        return processData(rec, shmSlotOffset);
    }
    if (rec.type == DedupEngine::Zero) {
        ORVIK_THROW(InvalidArgument, "unsupported type[%s] of compressed chunk mode", "ZERO");
    }
    if (rec.type > DedupEngine::Hole) {
        return false;
    }
    const char* start = recordBytes(rec, shmSlotOffset);
    const auto len = static_cast<uint64_t>(rec.len);
    // One copy of the record; its entries' bytes travel on as slices of it.
    recordBuffer.copy(start, len);
    // The chunks below take their offset from the end of the job, so appending to a job that ends
    // elsewhere would place them wrongly.
    if (st.pCurJob && (st.pCurJob->getType() != JobType::Data || st.pCurJob->getEndOffset() != offset)) {
        enqueue();
    }
    bool isFull = false;
    uint64_t consumed = 0;
    // consumed walks the record and d the file: an entry storing 1000 bytes moves consumed by 1034
    // and d by one Unit.
    uint64_t d = 0;
    // Called before each part of an entry is read, in the order fingerprint, length field, stored
    // bytes; the last check depends on the length that the second one made readable.
    const auto need = [&](uint64_t before, uint64_t size) {
        if (before + size > len) {
            ORVIK_THROW(DedupException, "insufficient length for data[%ld]: [%ld], need[%ld]", static_cast<long>(len),
                        static_cast<long>(before), static_cast<long>(size));
        }
    };
    while (consumed < len) {
        if (!st.pCurJob) {
            st.pCurJob = std::make_unique<OrderedFileJob>(st.curOpenFile, JobType::Data, offset + d, st.jobSeqID);
        }
        need(consumed, FingerprintBytes);
        need(consumed + FingerprintBytes, 2);
        const auto* head = reinterpret_cast<const unsigned char*>(start + consumed);
        // The length is little-endian: bytes 0x10 0x02 give 0x0210, or 528. Two bytes limit it to
        // 65535.
        const uint64_t compressedLength = head[FingerprintBytes] | (head[FingerprintBytes + 1] << 8);
        need(consumed + EntryHeadBytes, compressedLength);
        // Length 0 means that only the fingerprint was sent, so the chunk has no bytes to slice.
        DedupEngine::Chunk bytes = compressedLength == 0
                                       ? DedupEngine::Chunk()
                                       : recordBuffer.slice(consumed + EntryHeadBytes, compressedLength);
        DedupEngine::ChunkInfo info(st.pCurJob->endOffset(), bytes);
        info.setFingerprintData(head);
        if (info.isZeroHash()) {
            info.setZeroTypeOnly();
        }
        // An entry that stores a whole Unit was not made smaller and stays unmarked.
        if (compressedLength < Unit) {
            info.setCompressType(
                DedupEngine::CompressTypeUtility::FromCompressAlgorithm(DedupEngine::CompressAlgorithm::LZ4));
        }
        st.pCurJob->_addChunk(std::move(info));
        // Set per entry, so that an error further on in the record leaves the offset behind the
        // last chunk that was added.
        st.curOffset = offset + d + Unit;
        // With no job open, 1500 entries give a job of 1024 that is handed over and a second one,
        // made on the next turn at offset + d, that stays open with 476.
        if (st.pCurJob->count() > MaxDataJobUnits - 1) {
            isFull = enqueue() || isFull;
        }
        consumed += EntryHeadBytes + compressedLength;
        d += Unit;
    }
    if (consumed != len) {
        ORVIK_THROW(DedupException, "read length is not aligned[%ld]: [%ld]", static_cast<long>(len),
                    static_cast<long>(consumed));
    }
    st.isDirty = true;
    return isFull;
}

// Takes chunk descriptions that carry their own file offsets, so a single record may contain gaps.
// The record's own offset is only checked, and used for zeros and holes; the data offsets come
// from the chunks.
bool WorkerSession::impl::processChunkedData(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmSlotOffset)
{
    if (!orvik::isAligned(static_cast<uint64_t>(rec.offset))) {
        ORVIK_THROW(InvalidArgument, "[WorkerSession] illegal offset: [%ld], len[%ld]", static_cast<long>(rec.offset),
                    static_cast<long>(rec.len));
    }
    if (rec.type == DedupEngine::Zero || rec.type == DedupEngine::Hole) {
        return processData(rec, shmSlotOffset);
    }
    const uint64_t chunkCount = Copy::ChunkInfoBufferReader::ReadBuffer(
        recordBytes(rec, shmSlotOffset), static_cast<uint64_t>(rec.len), chunkInfoArrayForCopy);
    bool isJobQueueFull = false;
    for (uint64_t i = 0; i < chunkCount; ++i) {
        DedupEngine::ChunkInfo& chunk = *chunkInfoArrayForCopy[i];
        const uint64_t nextOffset = chunk.getOffset();
        // As st.curOffset moves one Unit past each chunk, this also refuses the same offset twice
        // in a row within a record.
        if (nextOffset < st.curOffset) {
            ORVIK_THROW(InvalidArgument, "Copy backward nextOffset:[%lu] curOffset:[%lu]",
                        static_cast<unsigned long>(nextOffset), static_cast<unsigned long>(st.curOffset));
        }
        // The written offset is compared as a signed file offset: it must stay one.
        if (nextOffset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - Unit) {
            ORVIK_THROW(InvalidArgument, "[WorkerSession] illegal offset: [%lu]",
                        static_cast<unsigned long>(nextOffset));
        }
        // A gap between two chunks ends the job, because a job covers one unbroken range. The old
        // job goes first, so that the new one takes the next sequence id.
        if (!st.pCurJob || st.pCurJob->getType() != JobType::Data || st.pCurJob->getEndOffset() != nextOffset) {
            if (st.pCurJob) {
                isJobQueueFull = enqueue() || isJobQueueFull;
            }
            st.pCurJob = std::make_unique<OrderedFileJob>(st.curOpenFile, JobType::Data, nextOffset, st.jobSeqID);
        }
        st.curOffset = nextOffset + Unit;
        // chunk refers to the array slot that is emptied right after this move, so it must not be
        // used further down.
        st.pCurJob->_addChunk(std::move(chunk));
        chunkInfoArrayForCopy[i].reset();
        if (st.pCurJob->count() > MaxDataJobUnits - 1) {
            isJobQueueFull = enqueue() || isJobQueueFull;
        }
    }
    st.isDirty = true;
    return isJobQueueFull;
}

// Turns a clone request into one job that is handed over at once. Later data always starts a job
// of its own, since no clone job stays open for prepareJob to find.
std::pair<bool, uint64_t> WorkerSession::impl::doClone(const RequestCmd::WriteClone& breq)
{
    ORVIK_LOG_INFO("[%s] [CMD] WriteClone: cur_offset[%ld]", getStreamName().c_str(), static_cast<long>(st.curOffset));
    switch (pEngineState->getBackupFileMode()) {
    case BackupFileMode::Normal:
        break;
    case BackupFileMode::CompressedChunk:
        ORVIK_THROW(InvalidArgument, "not support clone in mode[%s]", "CompressedChunk");
    case BackupFileMode::Copy:
        ORVIK_THROW(InvalidArgument, "not support clone in mode[%s]", "Copy");
    default:
        return {false, 0};
    }
    // Data collected so far lies before the clone in the file and must enter the chain first. It
    // also frees st.pCurJob and moves the sequence id on before the clone job is made.
    if (st.pCurJob) {
        enqueue();
    }
    if (breq.chargeType != st.lastChargeType) {
        st.curOpenFile->pChargeInfo->add(breq.offset, breq.chargeType);
        st.lastChargeType = breq.chargeType;
        ORVIK_LOG_INFO("[%s] [CMD] WriteClone: add charge info, req_offset:[%lu], cur_offset[%lu], chargeType[%u]",
                       getStreamName().c_str(), static_cast<unsigned long>(breq.offset),
                       static_cast<unsigned long>(st.curOffset), static_cast<unsigned>(breq.chargeType));
    }
    if (breq.offset < st.curOffset) {
        ORVIK_THROW(InvalidArgument, "illegal offset: [%ld], cur_offset[%ld]", static_cast<long>(breq.offset),
                    static_cast<long>(st.curOffset));
    }
    if (!orvik::isAligned(breq.offset)) {
        ORVIK_THROW(InvalidArgument, "illegal offset: [%ld]", static_cast<long>(breq.offset));
    }
    st.pCurJob =
        std::make_unique<CloneJob>(st.curOpenFile, breq.cloneFilePath, breq.cloneInfos, breq.offset, st.jobSeqID);
    // Taken before enqueue(), which moves the job away. The length comes from the job's units: a
    // clone of 16 units at unit 4 puts st.curOffset at unit 20.
    const uint64_t writeBytes = st.pCurJob->count() * Unit;
    st.curOffset = breq.offset + writeBytes;
    const bool isStopRecv = enqueue();
    ORVIK_LOG_INFO("Enqueue clone job, cur_offset[%ld], writeSize[%ld]", static_cast<long>(st.curOffset),
                   static_cast<long>(writeBytes));
    return {isStopRecv, writeBytes};
}

// Errors do not leave the callback: they are kept in eptr and go out with the response, so the
// client gets an answer in either case. The idle time of the writer ends before the work and
// begins again after the answer.
void WorkerSession::_writeShmCb(Request& req, Response& resp)
{
    const auto& request = static_cast<const RequestCmd::WriteShm&>(req);
    auto& response = static_cast<ResponseCmd::WriteShm&>(resp);
    Parallel::PerformanceWriter& perf = *_pImpl->getStreamState().getSpeedWriter();
    perf.endIdle(ModuleType::WRITE_DATA);
    response.seqId = request.seqId;
    std::exception_ptr eptr;
    try {
        _beforeExecCommand(CMD_WRITE_SHM);
        const auto [isStopRecv, writeBytes] = _pImpl->doWrite(request);
        // A full chain is no error: the records are already taken and are answered as a success,
        // and only the receiving of further commands is stopped.
        if (isStopRecv) {
            stopRecieveCommand();
        }
        perf.updateDoneChunks(ModuleType::WRITE_DATA, writeBytes);
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::AfterWriteShm");
    } catch (...) {
        eptr = _commandError(true);
    }
    _doResponse(CMD_WRITE_SHM, eptr, response);
    perf.beginIdle(ModuleType::WRITE_DATA);
}

// Follows the same frame as _writeShmCb; the byte count here is the cloned length of the file, as
// no data came with the request.
void WorkerSession::_writeCloneCb(Request& req, Response& resp)
{
    const auto& request = static_cast<const RequestCmd::WriteClone&>(req);
    auto& response = static_cast<ResponseCmd::WriteClone&>(resp);
    Parallel::PerformanceWriter& perf = *_pImpl->getStreamState().getSpeedWriter();
    perf.endIdle(ModuleType::WRITE_DATA);
    response.seqId = request.seqId;
    std::exception_ptr eptr;
    try {
        _beforeExecCommand(CMD_WRITE_CLONE);
        const auto [isStopRecv, writeBytes] = _pImpl->doClone(request);
        if (isStopRecv) {
            stopRecieveCommand();
        }
        perf.updateDoneChunks(ModuleType::WRITE_DATA, writeBytes);
    } catch (...) {
        eptr = _commandError(true);
    }
    _doResponse(CMD_WRITE_CLONE, eptr, response);
    perf.beginIdle(ModuleType::WRITE_DATA);
}

// Finishes the file by marking the last job with its size and handing that job over. The state of
// the file is reset only after this has worked; on an error it stays as it was.
void WorkerSession::_closeCb(Request& req, Response& resp)
{
    const auto& request = static_cast<const RequestCmd::Close&>(req);
    auto& response = static_cast<ResponseCmd::Close&>(resp);
    WorkerStatus& st = _pImpl->st;
    std::exception_ptr eptr;
    try {
        _beforeExecCommand(CMD_CLOSE);
        if (request.fileSize < 0) {
            ORVIK_THROW(InvalidArgument, "bad parameter: [%d], min:[%d]", static_cast<int>(request.fileSize), 0);
        }
        ORVIK_LOG_INFO("[%s][CMD] Close: file size[%ld], blSuspend[%d]", name().c_str(),
                       static_cast<long>(request.fileSize), request.blSuspend ? 1 : 0);
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeClose");
        const auto fileSize = static_cast<uint64_t>(request.fileSize);
        // An open job knows its own end; without one, the offset of the last write tells how far
        // the file has come.
        const uint64_t written = st.pCurJob ? st.pCurJob->endOffset() : st.curOffset;
        // The last block may be partly used, so the size may lie less than one Unit below the
        // written end. With 3 units written, 2 units and 1 byte is accepted and exactly 2 units is
        // refused. A size beyond the written end is allowed.
        if (fileSize + Unit <= written) {
            ORVIK_THROW(InvalidArgument, "EOFSize[%lu] < writtenSize[%lu]", static_cast<unsigned long>(fileSize),
                        static_cast<unsigned long>(written));
        }
        st.curOpenFile->packedNtfsPreloadOffset = request.packedNtfsPreloadOffset;
        // The end of the file needs a job to travel on. If none with chunks is open, an empty one
        // is made at the block that contains the end; it takes the current sequence id, which a
        // replaced empty job had not used up.
        if (!st.pCurJob || st.pCurJob->empty()) {
            st.pCurJob = std::make_unique<OrderedFileJob>(st.curOpenFile, JobType::Data, orvik::leftAlign(fileSize),
                                                          st.jobSeqID);
        }
        // Must come before enqueue(), which would otherwise drop an empty job and lose the end of
        // the file.
        st.pCurJob->setEOF(fileSize);
        _pImpl->enqueue();
        if (st.pCurJob) {
            ORVIK_THROW(DedupException, "close file[%s] with remaining data", st.curOpenFile->dstRelPath.c_str());
        }
        // Offsets start at 0 again for the next file, while st.jobSeqID is left alone and keeps
        // counting.
        st.curOffset = 0;
        st.curOpenFile.reset();
        st.lastChargeType = orvik::ChargeInfo::None;
        st.isDirty = true;
    } catch (...) {
        eptr = _commandError(true);
    }
    _doResponse(CMD_CLOSE, eptr, response);
}

// Ends in an error on each path: a kept error of an earlier read is reported in preference to the
// plain refusal, since it tells more.
void WorkerSession::_readCb(Request& req, Response& resp)
{
    const auto& request = static_cast<const RequestCmd::Read&>(req);
    auto& response = static_cast<ResponseCmd::Read&>(resp);
    ORVIK_LOG_DEBUG("Backup Read offset[%lu], len[%lu]", static_cast<unsigned long>(request.offset),
                    static_cast<unsigned long>(request.len));
    std::exception_ptr eptr;
    try {
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeRead");
        _beforeExecCommand(CMD_READ);
        if (_pImpl->st.readKeepAliveErr) {
            std::rethrow_exception(_pImpl->st.readKeepAliveErr);
        }
        ORVIK_THROW(DedupException, "not support read file");
    } catch (...) {
        eptr = _commandError(false);
    }
    response.result.clear();
    _doResponse(CMD_READ, eptr, response);
}

// No read of this worker is ever pending: a read's error is kept for the next READ.
void WorkerSession::_readDoneCb(const Json::Value& in)
{
    std::exception_ptr eptr;
    try {
        if (in.isMember("err")) {
            // Turns the error description back into an exception, so that the catch below treats
            // it like an error raised here.
            orvik::exception::DedupEngine::throwDedupFromJson(in["err"]);
        }
        ResponseCmd::Read response;
        response.result = orvik::fmt::to_string(BackupReader::MetaResult::fromJson(in).toJson());
        ORVIK_LOG_DEBUG("readDone [%s]", response.result.c_str());
        _doResponse(CMD_READ, nullptr, response);
    } catch (...) {
        eptr = _commandError(false);
    }
    // An error can be answered only while a read is waiting for it; otherwise it is stored, and
    // _readCb throws it at the next READ.
    if (eptr && _pImpl->st.isReading) {
        ResponseCmd::Read response;
        _doResponse(CMD_READ, eptr, response);
    } else if (eptr) {
        _pImpl->st.readKeepAliveErr = eptr;
    }
    _pImpl->st.isReading = false;
}

} // namespace DedupAgent::Worker
