#include "zelmdedup-engine/repository/old_hot_index.h"

#include <fcntl.h>

#include <bit>
#include <exception>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/hot_store.h"
#include "zelmdedup-engine/repository/hot_index_file.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// An old-format hot file opened for loading; a current-format file is refused.
struct OpenedOldHotFile {
    explicit OpenedOldHotFile(const orvik::Path& path)
        : fd(path, O_RDONLY | O_NOATIME | O_CLOEXEC), header(fd, OpenAction::Control)
    {}

    const orvik::ScopedFd fd;
    const HotIndexHeaderOld header;
};

} // namespace

HotDataWriteOld::HotDataWriteOld(const orvik::Path& hotPath)
    : RecordWriteAdv(hotPath, std::make_unique<HotIndexHeaderOld>(), HotDataWrite::REDUNDANCY_COVERAGE)
{}

HotDataOld::HotDataOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                       const std::vector<HotRecordOld>& candBuf)
    : _hotID(hotID), _maxRecNum(maxRecNum), _uncaughtAtStart(std::uncaught_exceptions())
{
    if (maxRecNum < HotData::MIN_MAX_REC_NUM || maxRecNum > HotData::MAX_MAX_REC_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid maxRecNum[%u]", maxRecNum);
    }
    const size_t capacity = hotStoreCapacity(maxRecNum);
    _store.reserve(capacity);
    if (blIndexFile) {
        const OpenedOldHotFile file(getHotIndexPath(hotDir, hotID));
        readIndexRecords(file.fd, file.header.getRecNum(), file.header.getRecCrc(), _store);
    }
    if (blCandFile) {
        const OpenedOldHotFile file(getHotCandPath(hotDir, hotID));
        readCandRecords(file.fd, file.header.getRecNum(), file.header.getRecCrc(), maxRecNum, _store);
        _blModified = true;
    }
    if (!candBuf.empty()) {
        appendBuffer(candBuf, maxRecNum, _store);
        _blModified = true;
    }
    selectPopular(maxRecNum, _store);
    _minPop = minPopular(_store);
    if (_store.capacity() != capacity) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid capacity[%zu]", _store.capacity());
    }
}

HotDataOld::~HotDataOld()
{
    if (_blModified && std::uncaught_exceptions() <= _uncaughtAtStart) {
        ORVIK_LOG_WARNING("destruct hot index data without flush to disk[%u]", unsigned{_hotID});
    }
}

uint32_t HotDataOld::getMaxHashNum() const
{
    return std::bit_ceil(static_cast<uint32_t>(_store.size()) + HOT_HEADROOM);
}

std::pair<bool, uint32_t> HotDataOld::add(const SampleRecord& sampRec)
{
    if (sampRec.getHotID() != _hotID) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong hot ID[%u][%u]", unsigned{sampRec.getHotID()},
                    unsigned{_hotID});
    }
    if (_store.size() == _store.capacity()) {
        return {false, 0};
    }
    _store.emplace_back(sampRec);
    _blModified = true;
    return {true, static_cast<uint32_t>(_store.size() - 1)};
}

void HotDataOld::flush(const orvik::Path& hotWriteDir, const CuckooHash& hash)
{
    HotDataWriteOld writer(getHotIndexPath(hotWriteDir, _hotID));
    writeIndexedRecords(_hotID, _maxRecNum, _store, hash, writer,
                        [](HotDataWriteOld& w) { return w.RecordWriteAdv::flush(false); });
    _blModified = false;
}

std::unique_ptr<HotDataOld> HotDataOld::flush()
{
    _blModified = false;
    return std::make_unique<HotDataOld>(orvik::Path(), _hotID, _maxRecNum, false, false, _store);
}

HotIndexOld::HotIndexOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile,
                         bool blCandFile, const std::vector<HotRecordOld>& candBuf)
    : _data(std::make_shared<HotDataOld>(hotDir, hotID, maxRecNum, blIndexFile, blCandFile, candBuf))
{
    rehash(_hashFunc);
}

void HotIndexOld::rehash(std::pair<uint8_t, uint8_t> startFunc)
{
    std::shared_ptr<HotDataOld> data =
        _data->records().size() > _data->getMaxRecNum() ? std::shared_ptr<HotDataOld>(_data->flush()) : _data;
    std::shared_ptr<CuckooHash> hash = buildHotHash(data, _hashFunc, startFunc);
    const std::lock_guard lock(_resetLock);
    _data = std::move(data);
    _hash = std::move(hash);
}

void HotIndexOld::add(const SampleRecord& sampRec)
{
    addHotSample(sampRec, _data, _hash, [this] { rehash(_hashFunc); });
}

uint32_t HotIndexOld::flush(const orvik::Path& hotWriteDir) const
{
    _data->flush(hotWriteDir, *_hash);
    return _data->getMinPop();
}

} // namespace DedupEngine
