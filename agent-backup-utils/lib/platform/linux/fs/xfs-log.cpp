#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "xfs-format.h"

#include <algorithm>
#include <map>

namespace agentbackuputils {

namespace {

// One read of the log at a time.
constexpr uint64_t kLogChunkBlocks = 2048;

bool isRecordHeader(const uint8_t* basic_block)
{
    return fieldAt<uint32_t>(basic_block, 0) == xfs::kLogHeaderMagic;
}

uint64_t basicBlocksOf(uint64_t bytes)
{
    return (bytes + xfs::kLogBasicBlock - 1) / xfs::kLogBasicBlock;
}

uint64_t headerBlocksOf(const uint8_t* header)
{
    const uint32_t version = fieldAt<uint32_t>(header, xfs::kLhVersion);
    const uint32_t record_size = fieldAt<uint32_t>(header, xfs::kLhSize);
    return (version & xfs::kLogVersion2) != 0 && record_size > xfs::kLogHeaderCycleSize
               ? (record_size + xfs::kLogHeaderCycleSize - 1) / xfs::kLogHeaderCycleSize
               : 1;
}

// Whether every operation of one record's data belongs to a transaction that logs the superblock
// sector alone. `pending` carries, per transaction, the regions of its buffer item still to come.
bool onlySuperBlockOperations(const uint8_t* data, uint64_t length, uint32_t operations, uint64_t sector_size,
                              std::map<uint32_t, uint32_t>& pending)
{
    uint64_t at = 0;
    uint32_t seen = 0;
    for (; seen < operations && at + xfs::kOpHeaderSize <= length; ++seen) {
        const uint8_t* operation = data + at;
        const uint32_t tid = fieldAt<uint32_t>(operation, xfs::kOhTid);
        const uint64_t size = fieldAt<uint32_t>(operation, xfs::kOhLen);
        const uint8_t flags = operation[xfs::kOhFlags];
        const uint8_t* payload = operation + xfs::kOpHeaderSize;
        // A transaction split across records is no covering transaction.
        if (size > length - at - xfs::kOpHeaderSize ||
            (flags & (xfs::kLogContinueTrans | xfs::kLogWasContTrans)) != 0) {
            return false;
        }
        at += xfs::kOpHeaderSize + size;
        if (size == 0 || (flags & xfs::kLogUnmountTrans) != 0) {
            continue; // transaction start or commit, or an unmount record
        }
        if (auto regions = pending.find(tid); regions != pending.end() && regions->second > 0) {
            --regions->second; // logged bytes of the superblock buffer
            continue;
        }
        if (size >= sizeof(uint32_t) && hostFieldAt<uint32_t>(payload, 0) == xfs::kTransHeaderMagic) {
            continue;
        }
        // Anything but the buffer at disk address 0 of at most one sector changes other metadata.
        if (size < xfs::kBufFormatSize || hostFieldAt<uint16_t>(payload, 0) != xfs::kLogItemBuffer ||
            hostFieldAt<int64_t>(payload, xfs::kBlfBlkno) != 0 ||
            hostFieldAt<uint16_t>(payload, xfs::kBlfLen) * xfs::kLogBasicBlock > sector_size ||
            hostFieldAt<uint16_t>(payload, xfs::kBlfSize) == 0) {
            return false;
        }
        pending[tid] = hostFieldAt<uint16_t>(payload, xfs::kBlfSize) - 1U;
    }
    return seen == operations;
}

} // namespace

bool XfsFileSystem::readLogCycles(uint64_t log_offset, uint64_t basic_blocks, std::vector<uint32_t>& cycles,
                                  std::vector<bool>& headers)
{
    cycles.resize(basic_blocks);
    headers.assign(basic_blocks, false);
    std::vector<uint8_t> chunk(kLogChunkBlocks * xfs::kLogBasicBlock);
    for (uint64_t first = 0; first < basic_blocks; first += kLogChunkBlocks) {
        const uint64_t count = std::min(kLogChunkBlocks, basic_blocks - first);
        if (readRaw(log_offset + first * xfs::kLogBasicBlock, static_cast<int>(count * xfs::kLogBasicBlock),
                    chunk.data()) != 0) {
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* block = chunk.data() + i * xfs::kLogBasicBlock;
            headers[first + i] = isRecordHeader(block);
            cycles[first + i] = fieldAt<uint32_t>(block, headers[first + i] ? xfs::kLhCycle : 0);
        }
    }
    return true;
}

XfsFileSystem::LogState XfsFileSystem::readLogState()
{
    if (m_logstart == 0) {
        return LogState::External;
    }
    if (m_log_blocks == 0 || !isFsblockRangeValid(m_logstart, m_log_blocks)) {
        return LogState::Unreadable;
    }
    const uint64_t log_offset = fsblockToOffset(m_logstart);
    const uint64_t basic_blocks = m_log_blocks * m_block_size / xfs::kLogBasicBlock;
    std::vector<uint32_t> cycles;
    std::vector<bool> headers;
    if (!readLogCycles(log_offset, basic_blocks, cycles, headers)) {
        return LogState::Unreadable;
    }
    // A log at rest is one run of the current cycle from its start, then (once it has wrapped, or
    // zeroed since it was made) one run of the cycle before. Any other pattern means writes were
    // in flight: not clean.
    const uint32_t current = cycles[0];
    if (current == 0) {
        return LogState::Dirty;
    }
    const uint64_t head =
        std::find_if(cycles.begin(), cycles.end(), [current](uint32_t c) { return c != current; }) - cycles.begin();
    if (std::any_of(cycles.begin() + head, cycles.end(), [current](uint32_t c) { return c != current - 1; })) {
        return LogState::Dirty;
    }
    // The last record header before the head, going back across the wrap when needed.
    uint8_t header[xfs::kLogBasicBlock];
    for (uint64_t back = 1; back <= basic_blocks; ++back) {
        const uint64_t block = (head + basic_blocks - back) % basic_blocks;
        if (!headers[block]) {
            continue;
        }
        if (readRaw(log_offset + block * xfs::kLogBasicBlock, sizeof(header), header) != 0) {
            return LogState::Unreadable;
        }
        const uint64_t header_blocks = headerBlocksOf(header);
        const uint64_t record_end =
            (block + header_blocks + basicBlocksOf(fieldAt<uint32_t>(header, xfs::kLhLen))) % basic_blocks;
        if (record_end != head % basic_blocks) {
            return LogState::Dirty;
        }
        // An unmount record is a record of one operation that ends right at the head.
        if (fieldAt<uint32_t>(header, xfs::kLhNumLogops) == 1) {
            uint8_t operation[xfs::kLogBasicBlock];
            const uint64_t data_block = (block + header_blocks) % basic_blocks;
            if (readRaw(log_offset + data_block * xfs::kLogBasicBlock, sizeof(operation), operation) != 0) {
                return LogState::Unreadable;
            }
            if ((operation[xfs::kOhFlags] & xfs::kLogUnmountTrans) != 0) {
                return LogState::Clean;
            }
        }
        return coveredLogState(log_offset, basic_blocks, head % basic_blocks, header, headers);
    }
    return LogState::Dirty;
}

XfsFileSystem::LogState XfsFileSystem::coveredLogState(uint64_t log_offset, uint64_t basic_blocks, uint64_t head,
                                                       const uint8_t* last_header, const std::vector<bool>& headers)
{
    uint64_t block = fieldAt<uint64_t>(last_header, xfs::kLhTailLsn) & 0xFFFFFFFFU;
    if (block >= basic_blocks || block == head) {
        return LogState::Dirty;
    }
    std::map<uint32_t, uint32_t> pending;
    std::vector<uint8_t> record((1 + xfs::kLogHeaderCycleWords) * xfs::kLogBasicBlock);
    for (uint64_t walked = 0; block != head;) {
        if (!headers[block]) {
            return LogState::Dirty;
        }
        uint8_t* header = record.data();
        if (readRaw(log_offset + block * xfs::kLogBasicBlock, xfs::kLogBasicBlock, header) != 0) {
            return LogState::Unreadable;
        }
        const uint32_t length = fieldAt<uint32_t>(header, xfs::kLhLen);
        const uint64_t data_blocks = basicBlocksOf(length);
        // Covering transactions are small: one header block, its own LSN, no more data than it stamps.
        if (headerBlocksOf(header) != 1 || data_blocks > xfs::kLogHeaderCycleWords ||
            (fieldAt<uint64_t>(header, xfs::kLhLsn) & 0xFFFFFFFFU) != block) {
            return LogState::Dirty;
        }
        for (uint64_t i = 0; i < data_blocks; ++i) {
            uint8_t* data = record.data() + (1 + i) * xfs::kLogBasicBlock;
            const uint64_t at = (block + 1 + i) % basic_blocks;
            if (readRaw(log_offset + at * xfs::kLogBasicBlock, xfs::kLogBasicBlock, data) != 0) {
                return LogState::Unreadable;
            }
            std::memcpy(data, header + xfs::kLhCycleData + i * sizeof(uint32_t), sizeof(uint32_t));
        }
        if (!onlySuperBlockOperations(record.data() + xfs::kLogBasicBlock, length,
                                      fieldAt<uint32_t>(header, xfs::kLhNumLogops), m_sector_size, pending)) {
            return LogState::Dirty;
        }
        walked += 1 + data_blocks;
        if (walked > basic_blocks) {
            return LogState::Dirty;
        }
        block = (block + 1 + data_blocks) % basic_blocks;
    }
    const bool whole = std::all_of(pending.begin(), pending.end(), [](const auto& entry) { return entry.second == 0; });
    return whole ? LogState::Clean : LogState::Dirty;
}

} // namespace agentbackuputils
