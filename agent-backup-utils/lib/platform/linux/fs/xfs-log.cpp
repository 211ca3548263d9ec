#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "xfs-format.h"

#include <algorithm>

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
        const uint32_t version = fieldAt<uint32_t>(header, xfs::kLhVersion);
        const uint32_t record_size = fieldAt<uint32_t>(header, xfs::kLhSize);
        const uint64_t header_blocks = (version & xfs::kLogVersion2) != 0 && record_size > xfs::kLogHeaderCycleSize
                                           ? (record_size + xfs::kLogHeaderCycleSize - 1) / xfs::kLogHeaderCycleSize
                                           : 1;
        const uint64_t record_end =
            (block + header_blocks + basicBlocksOf(fieldAt<uint32_t>(header, xfs::kLhLen))) % basic_blocks;
        // An unmount record is a record of one operation that ends right at the head.
        if (fieldAt<uint32_t>(header, xfs::kLhNumLogops) != 1 || record_end != head % basic_blocks) {
            return LogState::Dirty;
        }
        uint8_t operation[xfs::kLogBasicBlock];
        const uint64_t data_block = (block + header_blocks) % basic_blocks;
        if (readRaw(log_offset + data_block * xfs::kLogBasicBlock, sizeof(operation), operation) != 0) {
            return LogState::Unreadable;
        }
        return (operation[xfs::kOhFlags] & xfs::kLogUnmountTrans) != 0 ? LogState::Clean : LogState::Dirty;
    }
    return LogState::Dirty;
}

} // namespace agentbackuputils
