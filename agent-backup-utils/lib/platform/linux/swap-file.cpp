#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace agentbackuputils {

namespace {
constexpr const char* kComponent = "default_component";
constexpr const char* kProcSwaps = "/proc/swaps";
constexpr int kHeaderWords = 5;
} // namespace

int getSwapFiles(const std::string& bdev, std::vector<std::string>& swap_files)
{
    std::ifstream file(kProcSwaps);
    if (!file) {
        AB_LOG_ERR(kComponent, "Failed to open %s", kProcSwaps);
        return -1;
    }
    std::stringstream content;
    content << file.rdbuf();
    file.close();

    std::string word;
    for (int i = 0; i < kHeaderWords && content >> word; ++i) {
    }
    std::string name;
    std::string type;
    int64_t size = 0;
    int64_t used = 0;
    int64_t priority = 0;
    while (content >> name >> type >> size >> used >> priority) {
        std::string device;
        getFileBlockDevice(name, device);
        if (device == bdev && type == "file") {
            swap_files.push_back(name);
        }
    }
    return 0;
}

void swapDataBlockFilter(std::vector<uint64_t>& blocks, uint64_t block_size)
{
    if (block_size == 0) {
        return;
    }
    const uint64_t pages = static_cast<uint64_t>(::getpagesize()) / block_size;
    if (pages < blocks.size()) {
        blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(pages + 1));
        return;
    }
    AB_LOG_ERR(kComponent, "Erased count [%d] bigger than blocks size [%d]", static_cast<int>(pages + 1),
               static_cast<int>(blocks.size()));
}

} // namespace agentbackuputils
