/*
 * Builds the used-block bitmap of an interval's device and clears from it the blocks of files
 * excluded from the snapshot. Along the way it derives the used and the excluded length as shares
 * of the interval's length. The result is 0 on success and -1 when either bitmap cannot be
 * initialized.
 */
#include <Snapshot/platform/snaptool.h>

#include <agent-backup-utils/platform/excluded-file-context.h>
#include <agent-backup-utils/platform/linux/excluded-file.h>
#include <agent-backup-utils/platform/used-context.h>
#include <agent-backup-utils/utils/log.h>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "default_component";

} // namespace

int getUsedBitmapWithExcludedFile(const os_linux::DiskInterval& interval, uint64_t& original_used_length,
                                  uint64_t& excluded_length, agentbackuputils::UsedContext& used)
{
    const uint64_t length = interval.source_end() - interval.source_start();
    if (used.initialize(interval.path()) != 0) {
        AB_LOG_ERR(kComponent, "Failed to initialize used context on '%s'\n", interval.path().c_str());
        return -1;
    }
    // The share is a fraction: 0.25 of a length of 1000 gives 250. It is taken before the bitmaps
    // are combined, so excluded files still count.
    original_used_length = static_cast<uint64_t>(used.getMeaningfulPercentage() * static_cast<double>(length));
    const std::vector<agentbackuputils::ExcludedFile> files =
        agentbackuputils::getExcludedFileFromSnapshot(interval.device_name());
    if (files.empty()) {
        // With nothing to exclude, excluded_length keeps the value the caller gave it.
        return 0;
    }
    agentbackuputils::ExcludedFileContext excluded;
    if (excluded.initialize(interval.path()) != 0) {
        AB_LOG_ERR(kComponent, "Failed to initialize excluded file context at '%s'\n", interval.path().c_str());
        return -1;
    }
    for (const auto& [file, filter] : files) {
        excluded.excludeFile(file, filter);
    }
    // The bitmaps can only be combined bit by bit when a bit covers the same number of bytes in
    // both.
    if (excluded.getBlockSize() != used.getBlockSize()) {
        excluded.resizeBlockSize(used.getBlockSize());
    }
    // Bits still set here are the blocks to keep, so the excluded share is the complement: 0.75
    // kept of 1000 gives 250.
    excluded_length = static_cast<uint64_t>((1.0 - excluded.getMeaningfulPercentage()) * static_cast<double>(length));
    used.andBitmap(excluded);
    return 0;
}

} // namespace Snapshot
