// The hot index over the old file format: 20-byte records without extent index under a header of
// version 0.0. The same design as the current hot index, kept for repositories still holding
// old-format hot files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class HotDataWriteOld : public RecordWriteAdv {
public:
    // Creates `hotPath`, which must not exist; finished with RecordWriteAdv::flush.
    explicit HotDataWriteOld(const orvik::Path& hotPath);
};

class HotDataOld : public HashData {
public:
    // Only old-format files are accepted.
    HotDataOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
               const std::vector<HotRecordOld>& candBuf);
    ~HotDataOld() override;

    const char* getHashKey(uint32_t slotID) const override { return _store.at(slotID).getHash(); }
    uint8_t hashKeySize() const override { return SAMPLE_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override;

    std::pair<bool, uint32_t> add(const SampleRecord& sampRec);
    void flush(const orvik::Path& hotWriteDir, const CuckooHash& hash);
    std::unique_ptr<HotDataOld> flush();

    uint16_t getHotID() const { return _hotID; }
    uint32_t getMaxRecNum() const { return _maxRecNum; }
    uint32_t getMinPop() const { return _minPop; }
    bool isModified() const { return _blModified; }
    const std::vector<HotRecordOld>& records() const { return _store; }

private:
    const uint16_t _hotID;
    const uint32_t _maxRecNum;
    uint32_t _minPop = 1;
    std::vector<HotRecordOld> _store;
    bool _blModified = false;
    const int _uncaughtAtStart;
};

class HotIndexOld {
public:
    HotIndexOld(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                const std::vector<HotRecordOld>& candBuf);

    void add(const SampleRecord& sampRec);
    void rehash(std::pair<uint8_t, uint8_t> startFunc);
    uint32_t flush(const orvik::Path& hotWriteDir) const;

    const HotDataOld& data() const { return *_data; }

private:
    std::shared_ptr<HotDataOld> _data;
    std::pair<uint8_t, uint8_t> _hashFunc{0, 3};
    std::shared_ptr<CuckooHash> _hash;
    std::mutex _resetLock;
};

} // namespace DedupEngine
