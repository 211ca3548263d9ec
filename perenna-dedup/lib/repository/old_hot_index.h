// The hot index over the old file format: 20-byte records without extent index under a header of
// version 0.0. The same design as the current hot index, kept for repositories still holding
// old-format hot files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvik/path.h"
#include "repository/hot_data_base.h"
#include "repository/hot_index_base.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class HotDataWriteOld : public RecordWriteAdv {
public:
    // Creates `hotPath`, which must not exist; finished with RecordWriteAdv::flush.
    explicit HotDataWriteOld(const orvik::Path& hotPath);
};

class HotDataOld : public HotDataBase<HotRecordOld> {
public:
    // Only old-format files are accepted.
    HotDataOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
               const std::vector<HotRecordOld>& candBuf);

    void flush(const orvik::Path& hotWriteDir, const CuckooHash& hash);
    std::unique_ptr<HotDataOld> flush();
};

extern template class HotIndexBase<HotDataOld>;

class HotIndexOld : public HotIndexBase<HotDataOld> {
public:
    HotIndexOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                const std::vector<HotRecordOld>& candBuf);
};

} // namespace DedupEngine
