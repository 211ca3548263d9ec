// The align and upload stages from memory into the service's stream: a real PalisorProxy child writing an LZ4,
// encrypted repository stream into the stand-in server's benchmark mode (a process of its own). The image is the
// agent library's seeded whole-image (same seed and size as its image backup benchmark), read from the page cache
// as 1 MiB records: data ranges used and changed with their bytes, holes unused. Counters: MB/s of the image,
// CPU-seconds per GB of it for the feeding stage, align and upload threads, the rest of this process (the agent
// library's client threads), the worker and the server, and the host's load. Compare with the stream API's rate on
// the same image, taken in the same session:
//   PALISOR_IMAGE_BENCH_MIB=<MiB> perenna-agent-bench \
//     --benchmark_filter='BM_ImageBackup/lz4_encrypted/full/quiet|BM_Limit_(Sha256|Aes256Ctr|Memcpy)_4KiB'
// PALISOR_IMAGE_BENCH_MIB sets the image size here too (default 4096). Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backup_target.h"
#include "palisor/testing/temp_dir.h"
#include "seeded_image.h"

namespace {

using namespace pipeline_bench;

constexpr uint64_t kImageSeed = 47;

void freeRecord(void* object)
{
    delete static_cast<PObject*>(object);
}

// The seeded image's first version in a sparse file, made once and left in the page cache.
class CachedImage {
public:
    static const CachedImage& get()
    {
        static const CachedImage image;
        return image;
    }
    const std::string& path() const { return _path; }
    uint64_t size() const { return _image.size(); }
    uint64_t usedBytes() const { return _image.usedBytes(); }

private:
    CachedImage()
        : _image(sizeSetting("PALISOR_IMAGE_BENCH_MIB", 4096) * kMiB, kImageSeed), _path(_dir / "image-v1.img")
    {
        _image.write(_path, false);
    }

    const agent_bench::SeededImage _image;
    palisor::testing::TempDir _dir{"/var/tmp"};
    const std::string _path;
};

// First stage: the image as 1 MiB records, from the page cache.
class CachedImageFeeder : public PipelineWorker {
public:
    explicit CachedImageFeeder(const CachedImage& image) : image(image) {}
    void run() override
    {
        const int fd = ::open(image.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + image.path());
        }
        const auto size = static_cast<off_t>(image.size());
        for (off_t at = 0; at < size && !m_manager->isStopped();) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            const bool inData = data == at;
            const off_t end = inData ? ::lseek(fd, at, SEEK_HOLE) : (data < 0 ? size : data);
            for (; at < end; at += static_cast<off_t>(kMiB)) {
                const uint64_t length = std::min<uint64_t>(kMiB, static_cast<uint64_t>(end - at));
                auto* record = new PObject;
                (*record)["image_uuid"] = std::string(kImage);
                (*record)["offset"] = static_cast<uint64_t>(at);
                (*record)["length"] = length;
                (*record)["used"] = inData;
                (*record)["changed"] = inData;
                if (inData) {
                    PObject::Binary& bytes = (*record)["buffer"].binary();
                    if (bytes.resize(static_cast<uint32_t>(length)) != 0 ||
                        ::pread(fd, bytes.data(), length, at) != static_cast<ssize_t>(length)) {
                        freeRecord(record);
                        ::close(fd);
                        throw std::runtime_error("cannot read " + image.path());
                    }
                }
                if (!m_manager->push(record, freeRecord)) {
                    freeRecord(record);
                    ::close(fd);
                    return;
                }
                handover(record);
            }
        }
        ::close(fd);
    }

private:
    const CachedImage& image;
};

void BM_AlignUploadFromMemory(benchmark::State& state)
{
    if (!programHasPrivateTmp()) {
        state.SkipWithError("needs root for a /tmp of the program's own, where the worker's sockets go");
        return;
    }
    const CachedImage& image = CachedImage::get();
    const BenchmarkServer server;
    StreamTarget target(server, true);
    const agent_bench::HostWindow host;
    for (auto _ : state) {
        BackupContext context;
        StreamTarget::startRun(context, image.size());
        Timed<CachedImageFeeder> feeder(image);
        const RunFigures figures = runPipeline(context, feeder, target.worker(), server.pid());
        if (!figures.status.empty()) {
            state.SkipWithError(("the pipeline ended with status " + figures.status).c_str());
            return;
        }
        figures.report(state, "feed", image.size());
    }
    host.report(state);
    state.counters["used_MB"] = static_cast<double>(image.usedBytes()) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_AlignUploadFromMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
