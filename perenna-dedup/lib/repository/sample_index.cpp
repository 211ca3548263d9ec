#include "zelmdedup-engine/repository/sample_index.h"

#include <fcntl.h>

#include <bit>
#include <cstring>
#include <exception>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

constexpr uint32_t MIN_MAX_HASH_NUM = uint32_t{1} << 21;
// The cuckoo table holds at most 2^29 slots.
constexpr uint32_t MAX_RECORD_NUM = uint32_t{1} << 28;

uint32_t maxRecNumOf(uint32_t maxHashNum)
{
    return static_cast<uint32_t>(maxHashNum * 127U) / 128U;
}

uint32_t hashNumFor(uint32_t maxRecNum)
{
    uint32_t hashNum = MIN_MAX_HASH_NUM;
    while (maxRecNum >= hashNum) {
        hashNum *= 2;
    }
    return hashNum;
}

} // namespace

void SampleData::Cursor::begin(uint32_t end, uint32_t size, uint32_t recOff)
{
    _end = end;
    _size = size;
    _unit = 1;
    _round = 0;
    _pos = recOff;
    if (recOff == end) {
        _goNextRound();
    }
}

std::tuple<bool, bool, uint32_t> SampleData::Cursor::increment()
{
    const uint32_t position = _pos;
    const uint32_t next = _pos + _unit;
    _pos = next;
    bool dropHalf = false;
    bool expand = false;
    if (_round == 0) {
        if (_size < std::min(_end, next)) {
            _size += _unit;
            expand = true;
        }
    } else {
        dropHalf = position == _unit / 2;
    }
    if (next >= _end) {
        _goNextRound();
    }
    return {dropHalf, expand, position};
}

void SampleData::Cursor::_goNextRound()
{
    ++_round;
    _pos = _round;
    if (_round >= _end) {
        ORVIK_THROW(engine_error::DedupException, "too many round[%u]", _round);
    }
    if (_round == _unit) {
        _unit *= 2;
    }
}

SampleData::SampleData(const orvik::Path& repoPath, uint32_t maxHashNum) : _uncaughtAtStart(std::uncaught_exceptions())
{
    const orvik::Path path = getSamplePath(repoPath);
    const orvik::ScopedFd fd(path, O_RDONLY | O_NOATIME | O_CLOEXEC);
    const SampleIndexHeader header(fd, OpenAction::Control);
    const uint64_t recNum = header.getRecNum();
    // A count that the file cannot hold must not size the store.
    const uint64_t fileSize = fd.getSize();
    if (recNum >= MAX_RECORD_NUM ||
        (recNum > 0 && fileSize < SampleIndexHeader::RECORD_START_OFFSET + recNum * SampleRecord::REC_LENGTH)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "sample index record number[%lu] does not fit file size[%lu][%s]",
                    static_cast<unsigned long>(recNum), static_cast<unsigned long>(fileSize), path.c_str());
    }
    const auto n = static_cast<uint32_t>(recNum);
    const uint32_t recOff = header.getRecOff();
    if (recOff > n) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "sample index record offset[%u] beyond record number[%u][%s]",
                    recOff, n, path.c_str());
    }
    uint32_t maxRecNum = maxRecNumOf(maxHashNum);
    if (n > maxRecNum) {
        ORVIK_LOG_WARNING("Sample index record number[%u] exceed limit[%u]", n, maxRecNum);
        maxRecNum = n;
    }
    _maxHashNum = hashNumFor(maxRecNum);
    _sampleRate = header.getSampleRate();
    // Sampling masks chunk counters with rate - 1: any other rate samples the wrong chunks.
    if (!std::has_single_bit(_sampleRate)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "sample rate[%u] is not a power of two[%s]", _sampleRate,
                    path.c_str());
    }
    const auto [major, minor] = header.getVer();
    _blIsExtentUpdated = !(major == SampleIndexVersion::OLD_MAJOR && minor == SampleIndexVersion::OLD_MINOR) &&
                         header.isExtentIdxUpdated();
    _store.reserve(maxRecNum);
    _store.resize(n);
    const size_t bytes = size_t{n} * SampleRecord::REC_LENGTH;
    if (n > 0 && fd.pread(_store.front().data(), bytes, SampleIndexHeader::RECORD_START_OFFSET) != bytes) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, recNum[%zu][%s]", size_t{n}, path.c_str());
    }
    if (orvik::crc32(0, _store.data(), bytes) != header.getRecCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Wrong sample index record crc[%s]", path.c_str());
    }
    _cursor.begin(maxRecNum, n, recOff);
}

SampleData::SampleData(uint32_t maxHashNum) : _uncaughtAtStart(std::uncaught_exceptions())
{
    const uint32_t maxRecNum = maxRecNumOf(maxHashNum);
    _maxHashNum = hashNumFor(maxRecNum);
    _blIsExtentUpdated = true;
    _store.reserve(maxRecNum);
    _cursor.begin(maxRecNum, 0, 0);
}

SampleData::~SampleData()
{
    if (_blModified && std::uncaught_exceptions() <= _uncaughtAtStart) {
        ORVIK_LOG_WARNING("destruct sample index data without flush to disk");
    }
}

std::pair<uint32_t, bool> SampleData::prepareAdd()
{
    const auto [dropHalf, expand, position] = _cursor.increment();
    if (dropHalf) {
        if (_sampleRate > UINT32_MAX / 2) {
            ORVIK_THROW(engine_error::DedupException, "too many data");
        }
        _sampleRate *= 2;
    }
    if (!expand) {
        return {position, true};
    }
    if (position != _store.size() || position >= _cursor._end) {
        ORVIK_THROW(engine_error::DedupException, "bug in sample cursor[%zu][%u]", _store.size(), position);
    }
    _store.emplace_back();
    return {position, false};
}

SampleRecord& SampleData::_slot(uint32_t slotID)
{
    if (slotID >= _store.size()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "slot ID out of range[%u][%zu]", slotID, _store.size());
    }
    return _store[slotID];
}

void SampleData::add(uint32_t slotID, const char* stSampHash, const ChunkAddress& addr)
{
    _slot(slotID).replace(stSampHash, addr, 0);
    _blModified = true;
}

void SampleData::_addOldIndex(uint32_t slotID, const char* stSampHash, const ChunkAddress& addr, uint16_t hotID)
{
    _slot(slotID)._replaceOldIndex(stSampHash, addr, hotID);
    _blModified = true;
}

void SampleData::flush(const std::list<HotInfo>& hotInfoList, const orvik::Path& repoWritePath)
{
    const uint32_t n = _cursor._size;
    const uint32_t u = _cursor._unit;
    const uint32_t r = _cursor._round;
    const uint32_t p = _cursor._pos;
    // Where slot p stands once the slots are written one residue class modulo u after another.
    uint32_t recOff = 0;
    for (uint32_t i = 0; i < r; ++i) {
        recOff += (n + u - 1 - i) / u;
    }
    recOff += (u + p - r - 1) / u;
    if (n < recOff) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "recNum[%u], recOff[%u]", n, recOff);
    }
    SampleDataWrite writer(getSamplePath(repoWritePath));
    for (uint32_t c = 0; c < u; ++c) {
        for (uint64_t s = c; s < n; s += u) {
            writer.write(_store[s].cdata(), SampleRecord::REC_LENGTH);
        }
    }
    if (writer.flush(_sampleRate, recOff, hotInfoList, _blIsExtentUpdated) != n) {
        ORVIK_THROW(engine_error::DedupException, "sample index number not match[%u]", n);
    }
    _blModified = false;
}

SampleIndexRead::SampleIndexRead(const std::shared_ptr<const CuckooHash>& hash,
                                 const std::shared_ptr<const SampleData>& data)
    : _hash(hash), _data(data)
{
    if (!_hash || !_data) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "null hash or null data");
    }
}

std::pair<bool, uint64_t> SampleIndexRead::findAddrID(const char* fingerprint) const
{
    const auto [pos, slot] = _hash->find(fingerprint);
    if (pos < 0) {
        return {false, 0};
    }
    const SampleRecord& record = _data->records().at(slot);
    if (std::memcmp(record.getHash(), fingerprint, _data->hashKeySize()) != 0) {
        return {false, 0};
    }
    return {true, record.getAddrID()};
}

SampleIndex::SampleIndex(const orvik::Path& repoPath, uint32_t maxHashNum)
    : SampleIndex(std::make_shared<SampleData>(repoPath, maxHashNum))
{}

SampleIndex::SampleIndex(std::shared_ptr<SampleData> data) : _data(std::move(data))
{
    rehash(_hashFunc);
}

std::unique_ptr<SampleIndex> SampleIndex::loadOrEmpty(const orvik::Path& repoPath, uint32_t maxHashNum)
{
    try {
        return std::make_unique<SampleIndex>(repoPath, maxHashNum);
    } catch (const orvik::exception::DataCorrupt& e) {
        ORVIK_LOG_WARNING("ignore damaged sample index[%s]: %s", repoPath.c_str(), e.what());
    } catch (const engine_error::DedupException& e) {
        ORVIK_LOG_WARNING("ignore unusable sample index[%s]: %s", repoPath.c_str(), e.what());
    }
    return std::unique_ptr<SampleIndex>(new SampleIndex(std::make_shared<SampleData>(maxHashNum)));
}

void SampleIndex::create(const orvik::Path& repoPath)
{
    SampleDataWrite writer(getSamplePath(repoPath));
    if (writer.flush(16, 0, {}, true) != 0) {
        ORVIK_THROW(engine_error::DedupException, "should be no record");
    }
}

template <typename Fill> std::pair<bool, SampleRecord> SampleIndex::_add(const char* stSampHash, const Fill& fill)
{
    if (_hash->find(stSampHash).first >= 0) {
        return {false, SampleRecord()};
    }
    const auto [slot, occupied] = _data->prepareAdd();
    SampleRecord evicted;
    if (occupied) {
        evicted = _data->records().at(slot);
        if (!_hash->erase(slot)) {
            ORVIK_THROW(engine_error::DedupException, "failed to erase record, slot[%u]", slot);
        }
    }
    fill(slot);
    if (!_hash->insert(slot)) {
        rehash(_hashFunc);
    }
    return {occupied, evicted};
}

std::pair<bool, SampleRecord> SampleIndex::add(const char* stSampHash, const ChunkAddress& addr)
{
    return _add(stSampHash, [&](uint32_t slot) { _data->add(slot, stSampHash, addr); });
}

std::pair<bool, SampleRecord> SampleIndex::_addOldIndex(const char* stSampHash, const ChunkAddress& addr,
                                                        uint16_t hotID)
{
    return _add(stSampHash, [&](uint32_t slot) { _data->_addOldIndex(slot, stSampHash, addr, hotID); });
}

void SampleIndex::rehash(std::pair<uint8_t, uint8_t> startFunc)
{
    while (true) {
        auto hash = std::make_shared<CuckooHash>(_data, std::vector<uint8_t>{_hashFunc.first, _hashFunc.second});
        bool ok = true;
        for (uint32_t slot = 0; slot < _data->size() && ok; ++slot) {
            ok = hash->insert(slot);
        }
        ORVIK_LOG_DEBUG("rehash[%u][%u]", unsigned{_hashFunc.first}, unsigned{_hashFunc.second});
        makeHashFunc(SAMPLE_HASH_LENGTH, _hashFunc);
        if (ok) {
            _hash = std::move(hash);
            return;
        }
        if (_hashFunc == startFunc) {
            ORVIK_THROW(engine_error::DedupException, "failed to rehash sample index");
        }
    }
}

std::list<SampleRecord> SampleIndexWrite::addSample(uint32_t sampRate, SampleCandidateList& sampList)
{
    const std::lock_guard lock(_m);
    std::list<SampleRecord> delList;
    uint64_t sampOff = sampRate;
    for (const auto& [key, addr] : sampList) {
        const uint32_t rate = _si.refData().getSampleRate();
        if ((sampOff & static_cast<uint32_t>(rate - 1)) == 0) {
            auto [evicted, record] = _si.add(key._stKey, addr);
            if (evicted) {
                delList.push_back(record);
            }
        }
        sampOff += sampRate;
    }
    sampList.clear();
    return delList;
}

} // namespace DedupEngine
