// A record file listing bucket groups: one 8-byte big-endian group id per record. The caller
// supplies the record header kind (record length 8) and its loader.
#pragma once

#include <cstdint>
#include <memory>

#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class GroupListWrite : public RecordWrite {
public:
    static constexpr size_t REC_LENGTH = 8;

    // Creates `path`, which must not exist.
    GroupListWrite(const orvik::Path& path, std::unique_ptr<RecordHeader> pHeader);

    void append(const GroupID& groupId);
};

// Reads a local group list file.
class GroupListIterator : public RecordIterator {
public:
    GroupListIterator(const orvik::Path& path, const RecordHeaderLoader& loadHeader, uint64_t startOffset);

    // The current group; a record naming any bucket of a group reads as that group.
    GroupID operator*() const;
};

} // namespace DedupEngine
