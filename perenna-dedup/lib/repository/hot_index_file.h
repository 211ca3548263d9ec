// The hot files of a repository's "Hot" directory: per hot id an index file "<id>.idx" with the
// records selected into its hot index and a candidate file "<id>.cand" with records waiting to be
// merged. Both are record files "HoOt" of 24-byte records (major 1) or, in the old format (major 0),
// of 20-byte records without extent index, followed by a redundancy trailer. Which files exist is
// recorded in the hot table of the sample index.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/hot_info.h"
#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class IoHelper;

inline constexpr MagicType HOT_MAGIC = makeMagic("HoOt");

class HotIndexVersion : public FileVersionTemplate<1, 0> {
public:
    static constexpr uint16_t MAJOR = 1;
    static constexpr uint16_t MINOR = 0;
    static constexpr uint16_t OLD_MAJOR = 0;
    static constexpr uint16_t ADD_EXT_ID_MAJOR = 1;
};

class HotIndexHeader : public RecordHeader {
public:
    static constexpr size_t OFF_STATUS = 16;
    static constexpr size_t OFF_AVAILABLE = 20;
    static constexpr uint32_t SUPPORT_EXTIDX_BIT = 1;

    HotIndexHeader();
    // Accepts the old format's major too; its records are then 20 bytes long, not getRecordLength().
    HotIndexHeader(const orvik::ScopedFd& fd, OpenAction act);

    size_t getRecordLength() const override { return HotRecord::REC_LENGTH; }
    bool isExtentIdxUpdated() const;
    // Changes only bit 0 of the status word.
    void setExtentIdxUpdated(bool updated);
};

class HotIndexHeaderOld : public RecordHeader {
public:
    HotIndexHeaderOld();
    HotIndexHeaderOld(const orvik::ScopedFd& fd, OpenAction act);

    size_t getRecordLength() const override { return HotRecordOld::REC_LENGTH; }
};

class HotDataWrite : public RecordWriteAdv {
public:
    static constexpr uint32_t REDUNDANCY_COVERAGE = 65536;

    // Creates `hotPath`, which must not exist.
    explicit HotDataWrite(const orvik::Path& hotPath);

    // Finishes the file with the extent flag; the number of records written.
    uint64_t flush(bool extentIdxUpdated);
};

// The records of one hot file in either format, read through a repository I/O backend.
class HotIndexIterator : public RecordIterator {
public:
    HotIndexIterator(const orvik::Path& hotDir, uint16_t hotID, bool blCand, OpenAction act,
                     const std::shared_ptr<IoHelper>& ioHelper);

    bool isOldFormat() const { return !_blSupportExtIdx; }
    // The current record of a current-format file.
    HotRecord operator*() const;
    const HotRecord* operator->() const;
    // The current record of an old-format file.
    HotRecordOld* getOld();

private:
    bool _blSupportExtIdx = false;
    mutable HotRecord _current;
    HotRecordOld _currentOld;
};

orvik::Path getHotIndexPath(const orvik::Path& hotDir, uint16_t hotID);
orvik::Path getHotCandPath(const orvik::Path& hotDir, uint16_t hotID);

// The hot table of the sample index of the repository at `repoPath`, in table order.
std::list<HotInfo> getHotInfo(const orvik::Path& repoPath, const std::shared_ptr<IoHelper>& ioHelper);
// The hot files that exist as (hot id, is candidate file); a hot id's index file before its
// candidate file.
std::list<std::pair<uint16_t, bool>> listHotIndex(const orvik::Path& repoPath,
                                                  const std::shared_ptr<IoHelper>& ioHelper);

} // namespace DedupEngine
