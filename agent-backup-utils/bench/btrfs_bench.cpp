#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include "used_block_bench.h"

#include <filesystem>
#include <string>

namespace {

constexpr uint64_t kImageSize = 4ULL << 30;
// Files of 4 KiB to 1 MiB that add up to about half of the volume.
constexpr int kFillFiles = 4000;
constexpr uint64_t kFileUnit = 4096;

// A 4 GiB btrfs image in /tmp, half of it taken by files that mkfs.btrfs copies in from a
// generated directory; made once per run and removed at exit.
const std::string& halfFullImage()
{
    static const abu_bench::ScratchImage image(
        "btrfs-bench", "btrfs.img", [](const std::string& dir, const std::string& path) {
            const std::string root = dir + "/root";
            std::filesystem::create_directories(root);
            // Holes in the sources still become written extents in the image.
            for (int i = 0; i < kFillFiles; ++i) {
                abu_test::makeSparseFile(root + "/fill" + std::to_string(i), kFileUnit * (1 + i % 256));
            }
            abu_test::makeSparseFile(path, kImageSize);
            abu_test::runChecked({"mkfs.btrfs", "-q", "-f", "--rootdir", root, path});
            std::filesystem::remove_all(root);
        });
    return image.path();
}

void BM_BtrfsUsedBlockBitmap(benchmark::State& state)
{
    abu_bench::measureUsedBlockBitmap<agentbackuputils::Btrfs>(state, halfFullImage());
}
BENCHMARK(BM_BtrfsUsedBlockBitmap)->Unit(benchmark::kMillisecond);

} // namespace
