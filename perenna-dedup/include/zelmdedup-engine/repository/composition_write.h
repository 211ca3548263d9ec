// Appends records to one composition: per file, a record of its chunk maps in ascending file
// order, ended as complete (with the file's extent attribute) or as interrupted, to be resumed by
// a later run. Maps are gathered 2048 at a time into a parity accumulator; the head is written
// last, into the 32 bytes skipped at the start.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/composition_format.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace DedupEngine {

class CompositionFile;
class RecordHead;
class Redundancy;

class CompositionWrite {
public:
    static constexpr uint64_t HEAD_LENGTH = COMP_HEAD_LENGTH;
    static constexpr uint64_t MAP_LENGTH = COMP_MAP_LENGTH;
    static constexpr uint32_t REDUNDANCY_COVERAGE = COMP_REDUNDANCY_COVERAGE;
    static constexpr size_t BUF_SIZE = COMP_BUF_SIZE;

    // A new composition (its c0 must not exist).
    CompositionWrite(const orvik::Path& comWritePath, uint8_t streamID, uint64_t sessID);
    // Continues the composition committed under `comPath`, whose end is `startOff`.
    CompositionWrite(const orvik::Path& comWritePath, uint8_t streamID, uint64_t sessID, uint64_t startOff,
                     const orvik::Path& comPath);
    CompositionWrite(const CompositionWrite&) = delete;
    CompositionWrite& operator=(const CompositionWrite&) = delete;
    ~CompositionWrite();

    // Begins a record; its head offset.
    uint64_t start();
    // Appends a map; the file offset at which the next may begin.
    uint64_t step(const ChunkMapRead& ckMap);
    void flushBuf();
    // Closes the record; (end of its maps, end of the record).
    std::pair<uint64_t, uint64_t> _end(bool blComplete, const Json::Value& extAttr);
    // Closes the record as complete with the file's extent attribute.
    std::pair<uint64_t, uint64_t> finish(const Json::Value& extAttr) { return _end(true, extAttr); }
    // Closes the record as interrupted; the sub-files that hold its tail.
    std::set<uint64_t> suspend();
    // Reopens the interrupted last record whose head is at `headOff`.
    void resume(uint64_t headOff);

    std::set<uint64_t> getModifiedID() const;
    uint64_t getWriteOffset() const;
    const orvik::Path& getPath() const;
    uint8_t getStreamID() const;

private:
    struct Record;

    std::unique_ptr<CompositionFile> _pFile;
    size_t _bufOff = 0;
    std::unique_ptr<char[]> _mapBuf;
    std::unique_ptr<Record> _pRec;
};

} // namespace DedupEngine
