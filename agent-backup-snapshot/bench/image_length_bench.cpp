#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/platform/bitmap-context.h>
#include <agent-backup-utils/platform/used-context.h>

#include <palisor/testing/command.h>
#include <palisor/testing/loop_device.h>
#include <palisor/testing/temp_dir.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kLength = 1ULL << 40;
constexpr uint64_t kChangedBlock = 65536;

// A sparse 1 TiB ext4 image, made once per run; its inode tables are left unwritten.
struct SparseVolume {
    SparseVolume()
    {
        palisor::testing::makeSparseFile(path, kLength);
        palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", "-T", "huge", "-E",
                                      "lazy_itable_init=1,lazy_journal_init=1,nodiscard", path});
    }
    ~SparseVolume() { std::remove(path.c_str()); }

    palisor::testing::TempDir dir;
    std::string path = dir / "ext4.img";
};

const SparseVolume& volume()
{
    static const SparseVolume made;
    return made;
}

common::SnapshotInfo firstBackup()
{
    common::SnapshotInfo info;
    auto* interval = info.m_snapshot_info.add_disk_images()->add_intervals();
    interval->set_type(os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
    interval->set_path(volume().path);
    interval->set_source_end(kLength);
    info.m_snapshot_info.mutable_disk_images(0)->set_size(kLength);
    return info;
}

// A changed-block bitmap as the driver reports it: 64 KiB a bit, one block in 64 changed.
agentbackuputils::BitmapContext changedBitmap()
{
    std::vector<uint8_t> bits(kLength / kChangedBlock / 8);
    std::mt19937 random(7);
    for (auto& byte : bits) {
        byte = random() % 8 == 0 ? static_cast<uint8_t>(1u << (random() % 8)) : 0;
    }
    agentbackuputils::BitmapContext context;
    context.initialize(std::move(bits), kChangedBlock);
    return context;
}

agentbackuputils::UsedContext usedBitmap()
{
    agentbackuputils::UsedContext used;
    if (used.initialize(volume().path) != 0) {
        throw std::runtime_error("cannot read the used blocks of " + volume().path);
    }
    return used;
}

// The whole getter on a first backup: used bitmap (32 MiB), shares, rescaling to 1 MiB.
void BM_FirstBackupInterval(benchmark::State& state)
{
    const common::SnapshotInfo info = firstBackup();
    for (auto _ : state) {
        os_linux::Image image;
        Snapshot::commonImageLengthGetter(-1, info.m_snapshot_info.disk_images(0), info, image, {});
        benchmark::DoNotOptimize(image.transfer_length());
    }
}
BENCHMARK(BM_FirstBackupInterval)->Unit(benchmark::kMillisecond);

void BM_LoadUsedBitmap(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(usedBitmap().getBitmapLength());
    }
}
BENCHMARK(BM_LoadUsedBitmap)->Unit(benchmark::kMillisecond);

// The incremental steps on the same bitmaps: changed bitmap rescaled from 64 KiB to 4 KiB, ANDed
// into the used bitmap, shares, and the result rescaled to 1 MiB.
void BM_RescaleChangedTo4K(benchmark::State& state)
{
    const agentbackuputils::BitmapContext changed = changedBitmap();
    for (auto _ : state) {
        agentbackuputils::BitmapContext copy = changed;
        copy.resizeBlockSize(4096);
        benchmark::DoNotOptimize(copy.getBitmapLength());
    }
}
BENCHMARK(BM_RescaleChangedTo4K)->Unit(benchmark::kMillisecond);

void BM_AndAndShare(benchmark::State& state)
{
    const agentbackuputils::UsedContext used = usedBitmap();
    agentbackuputils::BitmapContext changed = changedBitmap();
    changed.resizeBlockSize(4096);
    for (auto _ : state) {
        agentbackuputils::BitmapContext copy = used;
        copy.andBitmap(changed);
        benchmark::DoNotOptimize(copy.getMeaningfulPercentage(kLength));
    }
}
BENCHMARK(BM_AndAndShare)->Unit(benchmark::kMillisecond);

void BM_RescaleUsedTo1MiB(benchmark::State& state)
{
    const agentbackuputils::UsedContext used = usedBitmap();
    for (auto _ : state) {
        agentbackuputils::BitmapContext copy = used;
        copy.resizeBlockSize(1048576);
        benchmark::DoNotOptimize(copy.getMeaningfulPercentage(kLength));
    }
}
BENCHMARK(BM_RescaleUsedTo1MiB)->Unit(benchmark::kMillisecond);

// This machine's copy rate for a bitmap of the used bitmap's size, for comparison.
void BM_Memcpy32MiB(benchmark::State& state)
{
    const std::vector<uint8_t> from(32u << 20, 0x5A);
    std::vector<uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_Memcpy32MiB)->Unit(benchmark::kMillisecond);

} // namespace
