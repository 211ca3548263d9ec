#include "repository/old_hot_index.h"

#include <fcntl.h>

#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/hot_index_file.h"
#include "repository/hot_store.h"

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
    : HotDataBase(hotID, maxRecNum)
{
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
    keepMostPopular();
}

void HotDataOld::flush(const orvik::Path& hotWriteDir, const CuckooHash& hash)
{
    HotDataWriteOld writer(getHotIndexPath(hotWriteDir, getHotID()));
    writeIndexedRecords(getHotID(), getMaxRecNum(), _store, hash, writer,
                        [](HotDataWriteOld& w) { return w.RecordWriteAdv::flush(false); });
    _blModified = false;
}

std::unique_ptr<HotDataOld> HotDataOld::flush()
{
    _blModified = false;
    return std::make_unique<HotDataOld>(orvik::Path(), getHotID(), getMaxRecNum(), false, false, _store);
}

HotIndexOld::HotIndexOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile,
                         bool blCandFile, const std::vector<HotRecordOld>& candBuf)
    : HotIndexBase(std::make_shared<HotDataOld>(hotDir, hotID, maxRecNum, blIndexFile, blCandFile, candBuf))
{}

} // namespace DedupEngine
