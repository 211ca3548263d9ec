// Reads the records of one composition: positions at a record head and delivers its chunk maps in
// order (map CRC checked at the end in check mode) or by seeking to the map that covers a file
// offset, and returns a complete record's extent attribute.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/comp_buffer_control.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/repository/composition_format.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/chunk_map_record.h"

namespace DedupEngine {

class IoHelper;

class CompositionRead {
public:
    using ChunkMapReadFilterPredicate = bool (*)(const ChunkMapRead&);

    // Random access and the CRC check exclude each other.
    CompositionRead(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID, bool blRandAcc, bool blCheck,
                    std::shared_ptr<IoHelper> ioHelper);
    // A composition being written: sub-files missing under `comWritePath` are read from `srcComPath`.
    CompositionRead(const orvik::Path& comWritePath, uint8_t streamID, uint64_t sessID, const orvik::Path& srcComPath);
    CompositionRead(const CompositionRead&) = delete;
    CompositionRead& operator=(const CompositionRead&) = delete;

    // (map count, status) of the record at `headOff`, whose maps are then ready.
    std::pair<uint64_t, CompositionStatus> prepare(uint64_t headOff);
    void rewind();
    // The next map; an empty one after the last.
    ChunkMapRead readMap();
    // The map that covers `fileOff`, or an empty one in a hole or past the end; readMap then
    // continues with the first map after `fileOff`.
    ChunkMapRead seekMap(uint64_t fileOff);
    // Loads the rest of the record so that its map CRC is compared.
    void readEndCheckCRC();
    Json::Value getExtentAttr(uint64_t headOff);

    uint8_t getStreamID() const { return _pFile->getStreamID(); }
    uint64_t getSessID() const { return _pFile->getSessID(); }
    const orvik::Path& getPath() const { return _pFile->getPath(); }

    // (end of the record at `headOff`, whether that end is the end of its sub-file).
    static std::pair<uint64_t, bool> GetRecordEndOffset(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID,
                                                        uint64_t headOff);
    // The maps of the prepared record that overlap [startOffset, endOffset), the first and last
    // cut to it; at most `limit` of them.
    static std::list<ChunkMapRead> GetChunkMapReadsInRange(CompositionRead& compReader, uint64_t startOffset,
                                                           uint64_t endOffset,
                                                           ChunkMapReadFilterPredicate filterPredicate, uint64_t limit);

private:
    CompositionRead(std::unique_ptr<CompositionFile> pFile, bool blRandAcc, bool blCheck);
    static CompMajor _readMajor(CompositionFile& file, OpenAction action);
    void _dropBuffer();

    const std::unique_ptr<CompositionFile> _pFile;
    const CompMajor _major;
    CompositionFile _mapFile;
    BufferControl<ChunkMapRecord> _bufCtrl;
    const MapBuffer<ChunkMapRecord>* _pBuf = nullptr;
    uint32_t _cursor = 0;
};

} // namespace DedupEngine
