#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "used_block_bench.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

constexpr uint64_t kImageSize = 4ULL << 30;
constexpr int kFillFiles = 8;
// Eight files of 61440 blocks of 4 KiB take half the volume together with its metadata.
constexpr uint64_t kBlocksPerFile = 61440;

// A sparse 4 GiB ext4 image in /tmp with half of its blocks allocated to files, made once per run
// and removed at exit.
const std::string& halfFullImage()
{
    static const abu_bench::ScratchImage image(
        "ext-bench", "ext4.img", [](const std::string& dir, const std::string& path) {
            const std::string empty = dir + "/empty";
            const std::string script = dir + "/fill.debugfs";
            {
                std::ofstream(empty).flush();
                std::ofstream commands(script);
                for (int i = 0; i < kFillFiles; ++i) {
                    const std::string name = "fill" + std::to_string(i);
                    commands << "write " << empty << ' ' << name << '\n'
                             << "fallocate " << name << " 0 " << kBlocksPerFile - 1 << '\n';
                }
            }
            abu_test::makeSparseFile(path, kImageSize);
            abu_test::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", path});
            abu_test::runChecked({"debugfs", "-w", "-f", script, path});
            ::unlink(script.c_str());
            ::unlink(empty.c_str());
        });
    return image.path();
}

void BM_ExtUsedBlockBitmap(benchmark::State& state)
{
    abu_bench::measureUsedBlockBitmap<agentbackuputils::ExtFileSystem>(state, halfFullImage());
}
BENCHMARK(BM_ExtUsedBlockBitmap)->Unit(benchmark::kMillisecond);

// The same free ranges as reported by the file-system tools, for comparison.
void BM_Dumpe2fsFreeRanges(benchmark::State& state)
{
    const std::string& image = halfFullImage();
    for (auto _ : state) {
        abu_test::runChecked({"dumpe2fs", image});
    }
}
BENCHMARK(BM_Dumpe2fsFreeRanges)->Unit(benchmark::kMillisecond);

} // namespace
