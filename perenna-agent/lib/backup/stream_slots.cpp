#include "zelmdedup-agent/backup/stream_slots.h"

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"

namespace DedupAgent::Backup {

AsyncWriteInfo::AsyncWriteInfo(uint32_t slotLen, uint16_t slotCount) : _slotLen(slotLen), _slots(slotCount) {}

uint16_t AsyncWriteInfo::nextFreeSlot() const
{
    return static_cast<uint16_t>(static_cast<uint16_t>(_idxStart + _waitCmdCounts) % _slots.size());
}

void AsyncWriteInfo::add(Worker::Command command)
{
    if (full()) {
        ORVIK_THROW(orvik::exception::Exception, "slots are full: idx[%u], data counts[%u].",
                    static_cast<unsigned>(_idxStart), static_cast<unsigned>(_waitCmdCounts));
    }
    _slots[nextFreeSlot()] = SlotInfo{_seqId, command};
    ++_seqId;
    ++_waitCmdCounts;
}

void AsyncWriteInfo::remove(uint64_t seqId)
{
    if (_waitCmdCounts == 0) {
        ORVIK_THROW(orvik::exception::Exception, "slots are empty: idx[%u], data counts[%u].",
                    static_cast<unsigned>(_idxStart), static_cast<unsigned>(_waitCmdCounts));
    }
    if (_slots[_idxStart].seqId != seqId) {
        ORVIK_THROW(orvik::exception::Exception, "len is not match: len[%lu], _slots[idx]: [%lu].",
                    static_cast<unsigned long>(seqId), static_cast<unsigned long>(_slots[_idxStart].seqId));
    }
    _slots[_idxStart] = SlotInfo{};
    _idxStart = static_cast<uint16_t>((_idxStart + 1) % _slots.size());
    --_waitCmdCounts;
}

std::string WaitCmds::dump_cmd() const
{
    std::string text;
    for (const Worker::Command cmd : *this) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(static_cast<int>(cmd));
    }
    return text;
}

} // namespace DedupAgent::Backup
