#include "module/addressing.h"

#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::FIXED_CHUNK_LENGTH;
using orvik::exception::DedupEngine::DedupException;

std::array<char, DedupEngine::CHUNK_HASH_LENGTH> hashKey(const DedupEngine::Fingerprint& fingerprint)
{
    std::array<char, DedupEngine::CHUNK_HASH_LENGTH> key{};
    std::memcpy(key.data(), fingerprint.data(), key.size());
    return key;
}

bool beginsWith(const DedupEngine::Fingerprint& fingerprint, const std::array<uint8_t, 8>& key)
{
    return std::memcmp(fingerprint.data(), key.data(), key.size()) == 0;
}

} // namespace

void AddressingModule::LastIntraDup::set(uint64_t offset, const ChunkAddress& addr)
{
    endOff = offset + FIXED_CHUNK_LENGTH;
    ckIdx = addr.getChunkIdx();
    bukId = addr.getBucketID();
}

void AddressingModule::LastIntraDup::advance()
{
    endOff += FIXED_CHUNK_LENGTH;
    if (ckIdx == DedupEngine::BUCKET_MAX_CHUNK_NUM - 1) {
        ++bukId;
        ckIdx = 0;
    } else {
        ++ckIdx;
    }
}

void AddressingModule::IntraDupControl::startDup(const DedupEngine::Fingerprint& fingerprint)
{
    onDup = true;
    count = 1;
    blSame = true;
    std::memcpy(stKey.data(), fingerprint.data(), stKey.size());
}

bool AddressingModule::IntraDupControl::continueDup(const DedupEngine::Fingerprint& fingerprint)
{
    if (blSame && beginsWith(fingerprint, stKey)) {
        count = std::min<uint16_t>(count + 1, MIN_SAME_LENGTH);
    } else if (blSame) {
        blSame = false;
        count = count >= MIN_DUP_LENGTH ? MIN_DUP_LENGTH : count + 1;
    } else {
        count = std::min<uint16_t>(count + 1, MIN_DUP_LENGTH);
    }
    return isConfirmed();
}

AddressingModule::AddressingModule(StreamState& streamState) : StateModule(ModuleType::ADDRESSING, streamState)
{
    if (_ES().hasCap(EngineState::CAP_CHUNK_CRC)) {
        ORVIK_THROW(DedupException, "Not supported");
    }
    ORVIK_LOG_DEBUG("stream info [%s]", _SS().str().c_str());
}

uint64_t AddressingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "Bug: invalid workflow");
    }
    std::unique_ptr<Job> taken = std::move(job);
    auto* fileJob = dynamic_cast<FileJob*>(taken.get());
    if (fileJob == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    return FIXED_CHUNK_LENGTH * _run(*fileJob, emit);
}

std::unique_ptr<AddressedJob> AddressingModule::_newAddressedJob(int64_t EOFSize)
{
    return std::make_unique<AddressedJob>(_addrJobSeqID++, _cwFile, EOFSize, _ES().getBackupFileMode());
}

uint64_t AddressingModule::_run(FileJob& job, const funcPushJob& emit)
{
    if (job.opFile != _cwFile) {
        if (!_buffer.empty()) {
            ORVIK_THROW(DedupException, "Reset file without flush buffered chunks");
        }
        _cwFile = job.opFile;
    }
    std::unique_ptr<AddressedJob> out = _newAddressedJob(job.getEOFSize());
    uint64_t examined = 0;
    switch (job.getType()) {
    case JobType::Data: {
        auto [chunks, n] = _addressChunk(job.exportChunk(), job.isEOF(), *out);
        out->addSegment(std::move(chunks));
        examined = n;
        break;
    }
    case JobType::Zero:
    case JobType::Hole: {
        auto [chunks, n] = _addressChunk({}, true, *out);
        out->addSegment(std::move(chunks));
        out->addSegment(job.getType(), job.getOffset(), job.count());
        examined = n;
        break;
    }
    default:
        ORVIK_THROW(DedupException, "Invalid JobType[%u]", static_cast<unsigned>(job.getType()));
    }
    if (_dispatcher && !_dispatcher->isCurrentBucketEmpty()) {
        _segmentAccumulateCount += out->getSegmentList().size();
        if (_segmentAccumulateCount > MaxSegmentAccumulate || _segmentAccumulateChunkCount > MaxChunkAccumulate) {
            const uint64_t nextId = _dispatcher->getNextAvailableId();
            ORVIK_LOG_WARNING("Flush address index due to segments[len %lu, chunk %lu] is too large to send within a "
                              "write update request[%lu]",
                              _segmentAccumulateCount, _segmentAccumulateChunkCount, nextId);
            _flushIndex();
            out->setBucketingAvailableId(nextId);
            _dispatcher->initNewBucket();
        }
    }
    std::unique_ptr<Job> emitted(std::move(out));
    emit(emitted, -1);
    return examined;
}

std::pair<AddressingModule::ChunkList, uint64_t> AddressingModule::_addressChunk(ChunkList&& chunks, bool resolve,
                                                                                 AddressedJob& job)
{
    const uint8_t held = _ctrl.leftCount();
    if (held != 0 && _buffer.size() != held) {
        ORVIK_THROW(DedupException, "Buffer size not match[%zu][%u]", _buffer.size(), static_cast<unsigned>(held));
    }
    _buffer.splice(_buffer.end(), chunks);
    uint64_t examined = 0;
    for (auto it = std::next(_buffer.begin(), held); it != _buffer.end(); ++it) {
        ++examined;
        switch (it->getChunkType()) {
        case ChunkType::Raw:
            ORVIK_THROW(DedupException, "invalid chunk type Raw");
        case ChunkType::New: {
            ++_segmentAccumulateChunkCount;
            _initIndex();
            if (_checkNextIntraDup(*it)) {
                break;
            }
            _tryRollback(it, job);
            const auto [hit, addr] = _dispatcher->isDup(hashKey(it->getFingerprint()));
            if (hit) {
                it->setDupType(addr);
                _lastIntraDup.set(it->getOffset(), addr);
                _ctrl.startDup(it->getFingerprint());
            } else {
                _writeNew(*it, job);
            }
            break;
        }
        case ChunkType::Dup:
            ++_segmentAccumulateChunkCount;
            _tryRollback(it, job);
            it->freeChunk();
            break;
        case ChunkType::ShortDup:
        case ChunkType::ShortZero:
            ++_segmentAccumulateChunkCount;
            _tryRollback(it, job);
            _writeNew(*it, job);
            break;
        default:
            _tryRollback(it, job);
            break;
        }
    }
    if (resolve) {
        _tryRollback(_buffer.end(), job);
    }
    ChunkList out;
    out.splice(out.end(), _buffer, _buffer.begin(), std::prev(_buffer.end(), _ctrl.leftCount()));
    return {std::move(out), examined};
}

bool AddressingModule::_checkNextIntraDup(ChunkInfo& chunk)
{
    // A run ended, or one of another file, is never picked up again.
    if (!_ctrl.onDup || !_lastIntraDup.isValid() || chunk.getOffset() != _lastIntraDup.endOff) {
        return false;
    }
    const auto [hit, addr] =
        _dispatcher->isNext(_lastIntraDup.bukId, _lastIntraDup.ckIdx, hashKey(chunk.getFingerprint()));
    if (!hit) {
        return false;
    }
    chunk.setDupType(addr);
    _lastIntraDup.advance();
    if (_ctrl.continueDup(chunk.getFingerprint())) {
        chunk.freeChunk();
    }
    return true;
}

size_t AddressingModule::_tryRollback(ChunkList::iterator pos, AddressedJob& job)
{
    const uint8_t held = _ctrl.leftCount();
    _ctrl.onDup = false;
    _lastIntraDup.reset();
    for (auto it = std::prev(pos, held); it != pos; ++it) {
        it->setShortType();
        _writeNew(*it, job);
    }
    return held;
}

void AddressingModule::_writeNew(ChunkInfo& chunk, AddressedJob& job)
{
    if (_dispatcher && _dispatcher->isCurrentBucketFull()) {
        _flushIndex();
        _dispatcher->initNewBucket();
    }
    _initIndex();
    const ChunkAddress addr = _dispatcher->write(reinterpret_cast<const char*>(chunk.getFingerprint().data()));
    chunk.setNewChunkAddress(addr);
    job.addBucketing(AddressedChunk(addr, chunk.moveChunk(), chunk.getCompressType()));
}

void AddressingModule::_initIndex()
{
    if (!_dispatcher) {
        _dispatcher = std::make_unique<DedupEngine::ChunkAddressDispatcher>(_SS().getStreamID(), _SS().getAvailBukID());
    }
}

void AddressingModule::_flushIndex()
{
    _segmentAccumulateCount = 0;
    _segmentAccumulateChunkCount = 0;
    if (_dispatcher) {
        _ctrl.onDup = false;
        _lastIntraDup.reset();
    }
}

void AddressingModule::flush(const funcPushJob& emit)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "flush() can not run with run() concurrently.");
    }
    if (!_buffer.empty()) {
        std::unique_ptr<AddressedJob> out = _newAddressedJob(-1);
        const bool runOpen = _ctrl.onDup;
        const size_t rolled = _tryRollback(_buffer.end(), *out);
        if (runOpen && rolled != _buffer.size()) {
            ORVIK_THROW(DedupException, "incomplete rollback[%zu][%u]", _buffer.size(), static_cast<unsigned>(rolled));
        }
        // Chunks held back when an early index flush closed their run stay the references they
        // are: the chunks they point to were written before that flush.
        for (ChunkInfo& chunk : _buffer) {
            if (chunk.getChunkType() == ChunkType::Dup) {
                chunk.freeChunk();
            }
        }
        out->addSegment(std::move(_buffer));
        _buffer.clear();
        std::unique_ptr<Job> emitted(std::move(out));
        emit(emitted, -1);
    }
    _flushIndex();
    uint64_t availId = _SS().getAvailBukID();
    uint64_t bucketId = availId;
    if (_dispatcher) {
        availId = _dispatcher->getNextAvailableId();
        bucketId = _dispatcher->getCurrentBucketId();
        _SS().setAvailBukID(availId);
        _dispatcher.reset();
    }
    ORVIK_LOG_INFO("[%s] Bucket flush : Avail ID[%lu], bucket id[%lu]", _SS().str().c_str(), availId, bucketId);
}

void AddressingModule::prepareResume()
{
    if (!_buffer.empty()) {
        ORVIK_THROW(DedupException, "chunk is not empty, cannot resume");
    }
    if (_dispatcher) {
        ORVIK_THROW(DedupException, "dispatcher is not empty, cannot resume");
    }
    if (_segmentAccumulateCount != 0 || _segmentAccumulateChunkCount != 0) {
        ORVIK_THROW(DedupException, "segment count [%lu][%lu] is not empty, cannot resume", _segmentAccumulateCount,
                    _segmentAccumulateChunkCount);
    }
    if (_lastIntraDup.isValid()) {
        ORVIK_THROW(DedupException, "last intra dup is not empty, cannot resume");
    }
    if (_ctrl.onDup) {
        ORVIK_THROW(DedupException, "control is not empty, cannot resume");
    }
}

} // namespace DedupAgent
