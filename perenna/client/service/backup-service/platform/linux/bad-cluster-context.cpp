#include "platform/linux/bad-cluster-context.h"

#include <optional>

#include "agent-backup-utils/platform/linux/fs/linux-fs.h"
#include "perenna-client/base/component_log.h"

namespace {
constexpr const char* kComponent = "bad_cluster_context";
} // namespace

int BadClusterContext::init(const std::string& volumePath)
{
    PERENNA_LOG_DEBUG(kComponent, "m_volume_path: '%s' \n", volumePath.c_str());
    m_volume_path = volumePath;
    const std::unique_ptr<agentbackuputils::LinuxFS> fs =
        agentbackuputils::LinuxFSFactory::createNewLinuxFS(volumePath);
    if (!fs || !fs->init(volumePath, 0)) {
        return -1;
    }
    fs->printDebug();

    // Runs of consecutive block numbers; a number past the file system's end comes from a corrupt list and would
    // wrap when turned into bytes.
    const uint64_t blockCount = fs->getTotalBlockCount();
    std::vector<ClusterInterval> runs;
    std::optional<ClusterInterval> run;
    for (const uint64_t block : fs->getBadBlockNumbers()) {
        if (block >= blockCount) {
            PERENNA_LOG_ERROR(kComponent, "bad block %llu is beyond the file system's %llu blocks, ignored\n",
                              static_cast<unsigned long long>(block), static_cast<unsigned long long>(blockCount));
            continue;
        }
        if (run && block == run->start + run->length) {
            ++run->length;
            continue;
        }
        if (run) {
            runs.push_back(*run);
        }
        run = ClusterInterval{block, 1};
    }
    if (run) {
        runs.push_back(*run);
    }

    const uint64_t blockSize = fs->getBlockSize();
    PERENNA_LOG_DEBUG(kComponent, "block_size: %llu \n", static_cast<unsigned long long>(blockSize));
    for (ClusterInterval& interval : runs) {
        interval.start *= blockSize;
        interval.length *= blockSize;
        PERENNA_LOG_DEBUG(kComponent, "bad_block interval start: %llu, length: %llu \n",
                          static_cast<unsigned long long>(interval.start),
                          static_cast<unsigned long long>(interval.length));
        m_bad_intervals.push_back(interval);
    }
    return 0;
}

std::vector<ClusterInterval> BadClusterContext::getBadIntervals(uint64_t start, uint64_t length) const
{
    if (m_bad_intervals.empty()) {
        return {};
    }
    return isIntervalIncludeBadCluster(m_bad_intervals, start, length);
}
