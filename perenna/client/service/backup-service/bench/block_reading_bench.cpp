// Reading a device through the block reader against plain sequential reads of the same loop device and memcpy,
// and the align stage fed from memory. Needs root for the loop device; the image is 4 GiB (PALISOR_BENCH_DEVICE_MIB
// changes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup_target.h"
#include "event-handlers/backup/file/block_file_reader.h"
#include "event-handlers/backup/file/block_read_queue.h"
#include "event-handlers/backup/file/disk_image_file.h"
#include "event-handlers/backup/pipeline/backup_align_worker.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/temp_dir.h"
#include "pipeline_manager.h"
#include "state/backup_context.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t deviceBytes()
{
    return pipeline_bench::sizeSetting("PALISOR_BENCH_DEVICE_MIB", 4096) * kMiB;
}

// A filled image on a loop device, made once.
class Device {
public:
    static Device& get()
    {
        static Device device;
        return device;
    }
    const std::string& path() const { return loop->path(); }
    uint64_t size() const { return bytes; }
    // Drops the device's cached pages, so each pass reads through the loop driver.
    void dropCache() const
    {
        const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }

private:
    Device() : bytes(deviceBytes())
    {
        const std::string image = dir / "disk.img";
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> chunk(kMiB);
        for (uint64_t i = 0; i < bytes / kMiB; ++i) {
            std::memset(chunk.data(), static_cast<int>(i % 251 + 1), chunk.size());
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::abort();
            }
        }
        ::fsync(fd);
        ::close(fd);
        // The image file itself stays cached, so every pass reads the same way: through the loop driver.
        const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(in, chunk.data(), chunk.size()) > 0) {
        }
        ::close(in);
        loop = std::make_unique<palisor::testing::LoopDevice>(image);
    }
    const uint64_t bytes;
    palisor::testing::TempDir dir{"/var/tmp"};
    std::unique_ptr<palisor::testing::LoopDevice> loop;
};

// CPU seconds of every thread of the process so far.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reports the process's CPU seconds per GB moved while alive.
class CpuPerGigabyte {
public:
    explicit CpuPerGigabyte(benchmark::State& state) : state(state), start(processCpuSeconds()) {}
    void done(uint64_t bytes)
    {
        state.counters["cpu_s_per_GB"] = (processCpuSeconds() - start) / (static_cast<double>(bytes) / 1e9);
    }

private:
    benchmark::State& state;
    const double start;
};

bool needRoot(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for a loop device");
        return false;
    }
    return true;
}

void BM_DeviceSequentialRead(benchmark::State& state)
{
    if (!needRoot(state)) {
        return;
    }
    const Device& device = Device::get();
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, 4096, kMiB) != 0) {
        std::abort();
    }
    CpuPerGigabyte cpu(state);
    for (auto _ : state) {
        state.PauseTiming();
        device.dropCache();
        state.ResumeTiming();
        const int fd = ::open(device.path().c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buffer, kMiB) > 0) {
        }
        ::close(fd);
    }
    std::free(buffer);
    cpu.done(state.iterations() * device.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * device.size()));
}
BENCHMARK(BM_DeviceSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: percent of the device in use (in runs of whole MiB out of every 10 MiB; 100 reads without a filter), and the
// read-ahead queue's threads as the prepare stage reads (0: the reader alone).
void BM_BlockFileReader(benchmark::State& state)
{
    if (!needRoot(state)) {
        return;
    }
    const Device& device = Device::get();
    const int64_t percent = state.range(0);
    const auto threads = static_cast<size_t>(state.range(1));
    agentbackuputils::UsedContext used;
    std::vector<uint8_t> bits((device.size() / kMiB + 7) / 8);
    for (uint64_t block = 0; block < device.size() / kMiB; ++block) {
        if (static_cast<int64_t>(block % 10) < percent / 10) {
            bits[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
        }
    }
    used.BitmapContext::initialize(bits, kMiB);
    uint64_t dataBytes = 0;
    CpuPerGigabyte cpu(state);
    for (auto _ : state) {
        state.PauseTiming();
        device.dropCache();
        state.ResumeTiming();
        const auto file = DiskImageFile::create(percent < 100 ? &used : nullptr, nullptr, nullptr);
        if (file->open(device.path()) != 0) {
            state.SkipWithError("cannot open the device");
            return;
        }
        BlockFileReader reader;
        reader.setFile(file);
        reader.setStart(0);
        reader.setEnd(device.size());
        reader.setReadSize(kMiB);
        reader.setFallbackBlockSize(4096);
        reader.setAlignment(4096, 0);
        reader.setSectorSize(file->getSectorSize());
        if (reader.init() != 0) {
            state.SkipWithError("init failed");
            return;
        }
        std::optional<BlockReadQueue> queue;
        if (threads != 0) {
            queue.emplace(reader, *file, BlockReadQueue::Limits{threads, 2 * threads});
        }
        while (queue ? !queue->isEnd() : !reader.isEnd()) {
            const ReadResult r = queue ? queue->next() : reader.readNext();
            if (r.code == ReadCode::Data) {
                dataBytes += r.length;
                std::free(r.buffer);
            } else if (r.code == ReadCode::ReadError) {
                state.SkipWithError("read error");
                return;
            }
        }
    }
    cpu.done(state.iterations() * device.size());
    // What a filtered read is measured by: the used bytes it delivers, against the device's sequential rate.
    if (dataBytes != 0) {
        state.counters["cpu_s_per_data_GB"] = state.counters["cpu_s_per_GB"] *
                                              static_cast<double>(state.iterations() * device.size()) /
                                              static_cast<double>(dataBytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * device.size()));
    state.counters["data_MB/s"] = benchmark::Counter(static_cast<double>(dataBytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockFileReader)->ArgsProduct({{100, 90, 30}, {0, 1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state)
{
    std::vector<char> from(kMiB, 'x');
    std::vector<char> to(kMiB);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kMiB);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy);

void freeRecord(void* object)
{
    delete static_cast<PObject*>(object);
}

// 1 MiB data records from memory, every 16th image range starting with an unaligned head to merge.
class MemoryFeeder : public PipelineWorker {
public:
    explicit MemoryFeeder(uint64_t records) : records(records), source(kMiB, 'm') {}
    void run() override
    {
        uint64_t offset = 0;
        for (uint64_t i = 0; i < records && !m_manager->isStopped(); ++i) {
            const uint64_t length = i % 16 == 0 ? 1000 : (i % 16 == 1 ? kMiB - 1000 : kMiB);
            auto* record = new PObject;
            (*record)["image_uuid"] = "image";
            (*record)["offset"] = offset;
            (*record)["length"] = length;
            (*record)["used"] = true;
            (*record)["changed"] = true;
            (*record)["buffer"].binary().assign(source.data(), static_cast<uint32_t>(length));
            offset += length;
            if (!m_manager->push(record, freeRecord)) {
                freeRecord(record);
                return;
            }
            handover(record);
        }
    }
    const uint64_t records;
    const std::string source;
};

class Sink : public PipelineWorker {
public:
    void run() override
    {
        while (!m_manager->isStopped() && !isUpstreamFinished()) {
            if (void* record = m_inbox.pop(1)) {
                handover(record);
            }
        }
    }
};

void BM_AlignFromMemory(benchmark::State& state)
{
    constexpr uint64_t kRecords = 2048;
    CpuPerGigabyte cpu(state);
    for (auto _ : state) {
        BackupContext context;
        MemoryFeeder feeder(kRecords);
        BackupAlignWorker align(&context);
        Sink sink;
        {
            PipelineManager manager;
            manager.addWorker(&feeder);
            manager.addWorker(&align);
            manager.addWorker(&sink);
            manager.setMaxProcessingObjects(50);
            manager.process();
            while (!manager.isFinished()) {
                ::usleep(1000);
            }
        }
    }
    cpu.done(state.iterations() * kRecords * kMiB);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords * kMiB));
}
BENCHMARK(BM_AlignFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
