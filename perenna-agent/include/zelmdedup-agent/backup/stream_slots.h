// The client's view of the worker's shared-memory write slots: which are busy with which request,
// the batch being filled for the next free one, and the answers still awaited outside the slots.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zelmdedup-engine/worker/protocol.h"
#include "zelmdedup-engine/worker/records.h"

namespace DedupAgent::Backup {

struct SlotInfo {
    uint64_t seqId = 0;
    Worker::Command command = Worker::CMD_NONE;
};

// Busy slots are the `_waitCmdCounts` consecutive ones from `_idxStart`; answers free them in order.
class AsyncWriteInfo {
public:
    AsyncWriteInfo(uint32_t slotLen, uint16_t slotCount);

    bool full() const { return _waitCmdCounts == _slots.size(); }
    uint16_t nextFreeSlot() const;
    // Marks the next free slot busy with the request `_seqId` names, then moves `_seqId` on.
    void add(Worker::Command command);
    // Frees the oldest busy slot, which must hold `seqId`.
    void remove(uint64_t seqId);

    const uint32_t _slotLen;
    std::vector<SlotInfo> _slots;
    uint16_t _idxStart = 0;
    uint16_t _waitCmdCounts = 0;
    uint64_t _seqId = 0;
};

struct BatchInfo {
    static constexpr uint32_t slotSize = 2097152;
    static constexpr uint32_t MAX_CMDS = 512;

    BatchInfo() { req.bufSlotId = -1; }
    bool hasRoomFor(uint64_t dataLen) const
    {
        return req.records.size() < MAX_CMDS && dataLen <= slotSize - bufDataSize;
    }

    uint32_t bufDataSize = 0;
    Worker::RequestCmd::WriteShm req;
};

class WaitCmds : public std::set<Worker::Command> {
public:
    // The command numbers in ascending order, one space apart.
    std::string dump_cmd() const;
};

} // namespace DedupAgent::Backup
