/*
 * Measures writing and reading files of fixed-length records, and scanning a buffer with
 * Redundancy. BenchHeader supplies the record length to the writer and the iterator; writeFile
 * produces the file, which the write benchmark times and the read benchmark takes as input. The
 * data comes from a generator with a fixed seed, so runs work on the same bytes.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"

namespace {

using namespace DedupEngine;

constexpr MagicType BenchMagic = makeMagic("BnRc");
// Makes 8 MiB of records per file at 8 bytes each, and 40 MiB at 40 bytes.
constexpr uint64_t RecordsPerFile = 1 << 20;

class BenchHeader : public RecordN64Header {
public:
    // For a new file; the other constructor opens an existing one. The base part is built before
    // _recordLength is set, so the length can be asked for only after construction.
    explicit BenchHeader(size_t recordLength) : RecordN64Header(BenchMagic, 0, 0), _recordLength(recordLength) {}
    BenchHeader(const orvik::ScopedFd& fd, size_t recordLength)
        : RecordN64Header(fd, BenchMagic, DefaultVersion(), OpenAction::Read), _recordLength(recordLength)
    {}
    size_t getRecordLength() const override { return _recordLength; }

private:
    size_t _recordLength;
};

std::vector<char> randomBytes(size_t size)
{
    std::vector<char> bytes(size);
    std::mt19937_64 generator(42);
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

void writeFile(const orvik::Path& path, size_t recordLength, const std::vector<char>& records)
{
    RecordWrite writer(path, std::make_unique<BenchHeader>(recordLength));
    // records.size() has to be a multiple of recordLength, or the last write would read past the
    // end of the buffer.
    for (size_t off = 0; off < records.size(); off += recordLength) {
        writer.write(records.data() + off, recordLength);
    }
    writer.flush(false);
}

void BM_RecordWrite(benchmark::State& state)
{
    const size_t recordLength = static_cast<size_t>(state.range(0));
    const auto records = randomBytes(recordLength * RecordsPerFile);
    const orvik::ScopedTempFolder folder;
    const orvik::Path path = orvik::Path(folder.getPath()).join("records");
    for (auto _ : state) {
        writeFile(path, recordLength, records);
        // Removing the file untimed lets each pass start without one.
        state.PauseTiming();
        path.unlink();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

void BM_RecordIterate(benchmark::State& state)
{
    const size_t recordLength = static_cast<size_t>(state.range(0));
    const orvik::ScopedTempFolder folder;
    const orvik::Path path = orvik::Path(folder.getPath()).join("records");
    writeFile(path, recordLength, randomBytes(recordLength * RecordsPerFile));
    const auto io = IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                      IoHelper::Mode::Default);
    // The length is captured by value and handed over, as BenchHeader does not take it from the
    // file.
    const RecordHeaderLoader loader = [recordLength](const orvik::ScopedFd& fd) {
        return std::make_unique<BenchHeader>(fd, recordLength);
    };
    for (auto _ : state) {
        // Creating the iterator is part of each timed pass, while the byte count below covers the
        // records alone.
        RecordIterator it(path, io, loader, 0);
        for (; !it.isEnd(); it.advance()) {
            benchmark::DoNotOptimize(it.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordLength * RecordsPerFile));
}

void BM_RedundancyScan(benchmark::State& state)
{
    const auto data = randomBytes(64 << 20);
    Redundancy redundancy(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        redundancy.scan(data.data(), data.size());
        // Called after each scan, because the same object goes on to the next pass.
        benchmark::DoNotOptimize(redundancy.flush());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

} // namespace

BENCHMARK(BM_RecordWrite)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordIterate)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedundancyScan)->Arg(512)->Arg(65536)->Unit(benchmark::kMillisecond);
