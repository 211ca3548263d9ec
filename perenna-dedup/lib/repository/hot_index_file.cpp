/*
 * Names, reads and writes the hot files of a repository and reads the table that says which of
 * them exist. An iterator looks at the stored major version first, picks the matching header class
 * and from then on hands out records of that one format. The writer always produces the current
 * format and sets the extent flag in the header before finishing the file. The table comes from
 * the sample index and is checked for size and checksum before a row is decoded.
 */
#include "repository/hot_index_file.h"

#include <cstring>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

orvik::Path hotFilePath(const orvik::Path& hotDir, uint16_t hotID, const char* suffix)
{
    // Hot id 7 with suffix ".idx" becomes "7.idx" inside the directory. An empty directory is
    // refused, since the result would otherwise be a bare relative name.
    if (hotDir.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty hot dir path");
    }
    return orvik::Path(hotDir).join(std::to_string(hotID) + suffix);
}

// The major version as stored; the header constructor that follows validates it with the rest.
uint16_t storedMajor(const orvik::ScopedFd& fd)
{
    // Too short a file reports the current major, which leaves the rejection to the current
    // header's constructor. The stored bytes 00 01 give major 1.
    char bytes[2] = {};
    if (fd.pread(bytes, sizeof(bytes), IndexHeader::OFF_MAJOR) != sizeof(bytes)) {
        return HotIndexVersion::MAJOR;
    }
    return loadBigEndian<uint16_t>(bytes);
}

} // namespace

HotIndexHeader::HotIndexHeader() : RecordHeader(HOT_MAGIC, HotIndexVersion::MAJOR, HotIndexVersion::MINOR) {}

HotIndexHeader::HotIndexHeader(const orvik::ScopedFd& fd, OpenAction act)
    : RecordHeader(fd, HOT_MAGIC, HotIndexVersion(), act)
{}

bool HotIndexHeader::isExtentIdxUpdated() const
{
    return (_getField<uint32_t>(OFF_STATUS) & SUPPORT_EXTIDX_BIT) != 0;
}

void HotIndexHeader::setExtentIdxUpdated(bool updated)
{
    // Reads the word back first so that the other bits survive: a status of 6 becomes 7 when set,
    // and 7 becomes 6 when cleared.
    const uint32_t status = _getField<uint32_t>(OFF_STATUS);
    _setField(OFF_STATUS, updated ? (status | SUPPORT_EXTIDX_BIT) : (status & ~SUPPORT_EXTIDX_BIT));
}

HotIndexHeaderOld::HotIndexHeaderOld() : RecordHeader(HOT_MAGIC, HotIndexVersion::OLD_MAJOR, 0) {}

HotIndexHeaderOld::HotIndexHeaderOld(const orvik::ScopedFd& fd, OpenAction act)
    : RecordHeader(fd, HOT_MAGIC, DefaultVersion(), act)
{}

HotDataWrite::HotDataWrite(const orvik::Path& hotPath)
    : RecordWriteAdv(hotPath, std::make_unique<HotIndexHeader>(), REDUNDANCY_COVERAGE)
{}

uint64_t HotDataWrite::flush(bool extentIdxUpdated)
{
    auto* header = dynamic_cast<HotIndexHeader*>(_pHeader.get());
    if (header == nullptr) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow");
    }
    // Has to precede the base class flush, which finishes the file.
    header->setExtentIdxUpdated(extentIdxUpdated);
    return RecordWriteAdv::flush(false);
}

HotIndexIterator::HotIndexIterator(const orvik::Path& hotDir, uint16_t hotID, bool blCand, OpenAction act,
                                   const std::shared_ptr<IoHelper>& ioHelper)
    : RecordIterator(
          blCand ? getHotCandPath(hotDir, hotID) : getHotIndexPath(hotDir, hotID), ioHelper,
          [act](const orvik::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
              // The header class determines the record length, so the choice must be made before
              // any record is read: 20 bytes for the old major, 24 otherwise.
              if (storedMajor(fd) == HotIndexVersion::OLD_MAJOR) {
                  return std::make_unique<HotIndexHeaderOld>(fd, act);
              }
              return std::make_unique<HotIndexHeader>(fd, act);
          },
          0)
{
    // Remembers the format for the accessors below, which throw when asked for the other one.
    _blSupportExtIdx = getVer().first != HotIndexVersion::OLD_MAJOR;
}

HotRecord HotIndexIterator::operator*() const
{
    return *operator->();
}

const HotRecord* HotIndexIterator::operator->() const
{
    if (!_blSupportExtIdx) {
        ORVIK_THROW(engine_error::DedupException, "Bug: Getting new HotRecord from old hot iterator");
    }
    // Copies into a member, so the returned pointer shows the new record after the next
    // dereference. Keep a copy, as operator* does, to hold a record for longer.
    std::memcpy(_current.data(), data(), HotRecord::REC_LENGTH);
    return &_current;
}

HotRecordOld* HotIndexIterator::getOld()
{
    if (_blSupportExtIdx) {
        ORVIK_THROW(engine_error::DedupException, "Bug: Getting old HotRecord from new hot iterator");
    }
    // The buffer is reused in the same way: each call overwrites the record that earlier pointers
    // refer to.
    std::memcpy(_currentOld.data(), data(), HotRecordOld::REC_LENGTH);
    return &_currentOld;
}

orvik::Path getHotIndexPath(const orvik::Path& hotDir, uint16_t hotID)
{
    return hotFilePath(hotDir, hotID, ".idx");
}

orvik::Path getHotCandPath(const orvik::Path& hotDir, uint16_t hotID)
{
    return hotFilePath(hotDir, hotID, ".cand");
}

std::list<HotInfo> getHotInfo(const orvik::Path& repoPath, const std::shared_ptr<IoHelper>& ioHelper)
{
    const orvik::Path path = getSamplePath(repoPath);
    const auto fd =
        ioHelper->getCachedSequenceIdScopedFdReader(path, orvik::Grpc::DataChannel::RequestFileType::Default);
    const SampleIndexHeader header(*fd, OpenAction::Read);
    // This count comes from the file, so it is bounded before it sizes the allocation and the
    // read.
    const uint32_t num = header.getHotInfoNum();
    // The table must end before the records start.
    if (num > SampleIndexHeader::HOT_INFO_MAX_NUM) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "incomplete hot info[%s]", path.c_str());
    }
    std::vector<char> table(size_t{num} * HotInfo::REC_LENGTH);
    // The table directly follows the fixed header. With zero rows the read is skipped, but the
    // checksum below is still compared.
    if (!table.empty() && fd->pread(table.data(), table.size(), IndexHeader::LENGTH) != table.size()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "incomplete hot info[%s]", path.c_str());
    }
    if (orvik::crc32(0, table.data(), table.size()) != header.getHotInfoCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid repo info[%s]", path.c_str());
    }
    std::list<HotInfo> infoList;
    for (size_t off = 0; off < table.size(); off += HotInfo::REC_LENGTH) {
        infoList.push_back(HotInfo::decode(table.data() + off));
    }
    return infoList;
}

std::list<std::pair<uint16_t, bool>> listHotIndex(const orvik::Path& repoPath,
                                                  const std::shared_ptr<IoHelper>& ioHelper)
{
    std::list<std::pair<uint16_t, bool>> files;
    for (const HotInfo& info : getHotInfo(repoPath, ioHelper)) {
        // A row with both bits set yields two entries, such as (7, false) and then (7, true); a
        // row with neither yields none.
        if ((info.status & HotInfo::ST_INDEX_FILE) != 0) {
            files.emplace_back(info.hotID, false);
        }
        if ((info.status & HotInfo::ST_CAND_FILE) != 0) {
            files.emplace_back(info.hotID, true);
        }
    }
    return files;
}

} // namespace DedupEngine
