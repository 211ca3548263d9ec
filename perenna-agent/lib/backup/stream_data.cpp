// The data path of a backup stream: pieces go into the worker's shared-memory slots, batches of
// records describe them on the stream connection, and answers free the slots in request order.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/backup/stream_impl.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Backup {

namespace {

// What the worker may ask the client to map, and how many slots it may name.
constexpr size_t MaxShmSize = 64 * 1024 * 1024;
// The slot count is cast to uint16_t when the open answer is applied, so 65535 is the largest
// count that survives; 65536 would turn into 0.
constexpr size_t MaxSlots = 65535;

template <class Resp>
void receive(Worker::Client& client, Worker::Command cmd, int64_t& timeoutMilli, Resp& response,
             Worker::ResponseCmd::Notify& notify)
{
    client.recvResponse(cmd, response, notify, timeoutMilli);
}

} // namespace

// Runs before any batch state is touched, so a refused piece leaves the batch as it was. A command
// in _waitingCmds, such as a checkpoint, blocks new pieces until its answer has been taken;
// outstanding writes are counted in _asyncWriteInfo and do not block here.
void Stream::impl::_checkBeforeWrite(uint64_t offset, uint64_t len, orvik::ChargeInfo::Type chargeType) const
{
    if (!_isOpen) {
        ORVIK_THROW(orvik::exception::Exception, "not open yet");
    }
    if (!_isWorkerConnected || _isCanceled) {
        ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "stream can not be used");
    }
    if (!_waitingCmds.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::CheckpointPending, "checkpoint is still doing");
    }
    if (len == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parameter error: offset [%lu], len [%lu]",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(len));
    }
    if (chargeType == orvik::ChargeInfo::None) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "illegal charge type [%u]", static_cast<unsigned>(chargeType));
    }
}

// Returns false when the slots are full: the piece is then not recorded, and the same call has to
// be made again after recv_response has freed a slot. True only means that the piece is in the
// batch; it is sent when a later write finds no room or when flushBatchWrite is called.
bool Stream::impl::write(uint64_t srcFileOffset, const void* data, uint64_t dataLen, DedupEngine::DataType dataType,
                         orvik::ChargeInfo::Type chargeType)
{
    _checkBeforeWrite(srcFileOffset, dataLen, chargeType);
    BatchInfo& batch = *_batchInfo;
    const bool isData = dataType == DedupEngine::Data;
    // The batch goes out before the piece is added, so one that has just become full stays here
    // until the next write or an explicit flush. Pieces that are not Data take a record but no
    // slot room.
    if (batch.req.records.size() >= BatchInfo::MAX_CMDS || (isData && !batch.hasRoomFor(dataLen))) {
        flushBatchWrite();
    }
    // Tested after the flush, since the flush itself may have taken the last slot; no record is
    // then gathered for a slot still in use.
    if (_asyncWriteInfo->full()) {
        return false;
    }
    if (isData) {
        if (data == nullptr) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "illegal write request: data(%p), dataType(%s)", data,
                        "DATA");
        }
        const uint32_t slotLen = _asyncWriteInfo->_slotLen;
        const uint32_t shift = batch.bufDataSize;
        if (shift >= slotLen) {
            ORVIK_THROW(orvik::exception::Exception, "impossible: shift[%u] should not bigger than _slotLen[%u].",
                        shift, slotLen);
        }
        if (dataLen > slotLen - shift) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "data size [%ld] is too large to fill-in buffer [%d].",
                        static_cast<long>(dataLen), static_cast<int>(slotLen - shift));
        }
        // The flush above has already emptied a batch without room, so a piece refused here does
        // not fit into an empty batch either.
        if (!batch.hasRoomFor(dataLen)) {
            ORVIK_THROW(orvik::exception::Exception, "failed to add type[%d], len[%lu]", static_cast<int>(dataType),
                        static_cast<unsigned long>(dataLen));
        }
        // The piece goes behind what the batch already holds in its slot. With slotLen 1000, slot
        // 2 and shift 300, the copy begins at byte 2300, and at most 700 bytes pass the checks
        // above.
        std::memcpy(static_cast<char*>(shmWrite->get()) +
                        static_cast<size_t>(_asyncWriteInfo->nextFreeSlot()) * slotLen + shift,
                    data, dataLen);
    }
    Worker::RequestCmd::WriteShm::DataRecord record;
    record.offset = static_cast<int64_t>(srcFileOffset);
    record.len = static_cast<int64_t>(dataLen);
    record.type = dataType;
    // Relative to the start of the slot, not of the mapping, and taken before bufDataSize grows:
    // after a first Data piece of 300 bytes, the next record gets 300.
    record.slotOffset = static_cast<int32_t>(batch.bufDataSize);
    record.chargeType = chargeType;
    batch.req.records.push_back(record);
    if (isData) {
        batch.bufDataSize += static_cast<uint32_t>(dataLen);
    }
    return true;
}

void Stream::impl::flushBatchWrite()
{
    if (_batchInfo->req.records.empty()) {
        return;
    }
    // Checked before sending: a request without a slot would leave every later answer out of step.
    if (_asyncWriteInfo->full()) {
        ORVIK_THROW(orvik::exception::Exception, "slots are full: idx[%u], data counts[%u].",
                    static_cast<unsigned>(_asyncWriteInfo->_idxStart),
                    static_cast<unsigned>(_asyncWriteInfo->_waitCmdCounts));
    }
    try {
        _client->sendAsync(Worker::CMD_WRITE_SHM, _batchInfo->req);
    } catch (const orvik::exception::Disconnect&) {
        ORVIK_LOG_ERROR("disconnect");
        // With this cleared, later writes are refused and the destructor sends no close.
        _isWorkerConnected = false;
        throw;
    }
    // Registered only after the send went through, so a failed send leaves no slot awaiting an
    // answer. _assignBatch comes last, since it takes the sequence number and the free slot as add
    // has left them.
    _asyncWriteInfo->add(Worker::CMD_WRITE_SHM);
    _setWriteJobCount();
    _assignBatch();
}

// Ties the next batch to a sequence number and a slot before its first piece arrives. write copies
// to nextFreeSlot, so the slot named here has to stay the next free one until the batch is sent.
void Stream::impl::_assignBatch()
{
    _batchInfo->bufDataSize = 0;
    _batchInfo->req.records.clear();
    _batchInfo->req.seqId = _asyncWriteInfo->_seqId;
    _batchInfo->req.bufSlotId = static_cast<int16_t>(_asyncWriteInfo->nextFreeSlot());
}

void Stream::impl::_setWriteJobCount()
{
    if (_speedWriter) {
        _speedWriter->updateJobCounts(ModuleType::WRITE_DATA, _asyncWriteInfo->_waitCmdCounts);
    }
}

void Stream::impl::read(int64_t offset, int64_t len)
{
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "No shared memory for read (%ld, %ld).",
                static_cast<long>(offset), static_cast<long>(len));
}

// Takes at most one answer per call: the open's first, then those of outstanding writes, and a
// close's or checkpoint's only once no write is outstanding. With nothing awaited it returns
// without reading.
void Stream::impl::recv_response(int64_t& timeoutMilli)
{
    Worker::ResponseCmd::Notify notify;
    if (_waitingCmds.count(Worker::CMD_OPEN_WORKER_STREAM) != 0) {
        _applyOpenAnswer(timeoutMilli);
        return;
    }
    if (!_asyncWriteInfo || _asyncWriteInfo->_waitCmdCounts == 0) {
        if (_waitingCmds.count(Worker::CMD_CLOSE) != 0) {
            Worker::ResponseCmd::Close answer;
            receive(*_client, Worker::CMD_CLOSE, timeoutMilli, answer, notify);
            // Erased before the error is checked, so a refused close is no longer awaited when the
            // exception leaves.
            _waitingCmds.erase(Worker::CMD_CLOSE);
            check_err_after_response(answer.err, notify.err);
        } else if (_waitingCmds.count(Worker::CMD_CHECKPOINT) != 0) {
            Worker::ResponseCmd::CheckPoint answer;
            receive(*_client, Worker::CMD_CHECKPOINT, timeoutMilli, answer, notify);
            _waitingCmds.erase(Worker::CMD_CHECKPOINT);
            check_err_after_response(answer.err, notify.err);
        }
        return;
    }
    const Worker::Command oldest = _asyncWriteInfo->_slots[_asyncWriteInfo->_idxStart].command;
    if (oldest == Worker::CMD_NONE) {
        return;
    }
    if (oldest != Worker::CMD_WRITE_SHM && oldest != Worker::CMD_WRITE_CLONE) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Impossible! only checkpoint support async wait. Current action to wait is [%d]",
                    static_cast<int>(oldest));
    }
    Worker::ResponseCmd::WriteShm answer;
    receive(*_client, oldest, timeoutMilli, answer, notify);
    // A failed write still frees its slot.
    _asyncWriteInfo->remove(answer.seqId);
    _setWriteJobCount();
    check_err_after_response(answer.err, notify.err);
}

// Builds what the write path needs: the mapping, the slot bookkeeping and the first batch.
// _waitingCmds and _isWorkerConnected change last, so an exception on the way leaves those two as
// they were.
void Stream::impl::_applyOpenAnswer(int64_t& timeoutMilli)
{
    Worker::ResponseCmd::OpenWorkerStream answer;
    Worker::ResponseCmd::Notify notify;
    receive(*_client, Worker::CMD_OPEN_WORKER_STREAM, timeoutMilli, answer, notify);
    check_err_after_response(answer.err, notify.err);
    // The sizes come from another process: bound them before mapping or sizing anything.
    if (answer.shmSize == 0 || answer.shmSize > MaxShmSize || answer.shmSlotLen == 0 ||
        answer.shmSize % answer.shmSlotLen != 0 || answer.shmSize / answer.shmSlotLen > MaxSlots ||
        answer.shmSlotLen > UINT32_MAX) {
        // For example, a 64 MiB segment in slots of 4 MiB passes with 16 slots, while slots of
        // 1024 bytes would make 65536 of them and end here.
        ORVIK_THROW(orvik::exception::InvalidArgument, "shmSize[%u], slotLen[%u].",
                    static_cast<unsigned>(answer.shmSize), static_cast<unsigned>(answer.shmSlotLen));
    }
    _streamId = answer.streamId;
    _repoStreamPath = orvik::Path(answer.repoStreamPath);
    _connectionConfigId.reset();
    if (answer.connectionConfigId) {
        _connectionConfigId = *answer.connectionConfigId;
    }
    ORVIK_LOG_DEBUG("recv response: open_worker_stream [%s], shmSize[%zd], slotLen[%zd], readShmSize[%zd]",
                    _rootPath.c_str(), answer.shmSize, answer.shmSlotLen, answer.readShmSize);
    shmWrite = std::make_unique<orvik::ScopedSharedMem>(answer.shmName, O_RDWR, 0600, answer.shmSize,
                                                        PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    _speedAllocator =
        std::make_unique<Parallel::PerformanceWriterAllocator>(_rootPath, _mode.backupMode, _auth.getAuthType(), false);
    _speedWriter = _speedAllocator->alloc(_streamId);
    _asyncWriteInfo = std::make_unique<AsyncWriteInfo>(static_cast<uint32_t>(answer.shmSlotLen),
                                                       static_cast<uint16_t>(answer.shmSize / answer.shmSlotLen));
    _batchInfo = std::make_unique<BatchInfo>();
    _waitingCmds.erase(Worker::CMD_OPEN_WORKER_STREAM);
    _isWorkerConnected = true;
}

} // namespace DedupAgent::Backup
