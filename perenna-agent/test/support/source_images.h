#pragma once

// Source files for whole-pipeline runs and the session's cut of them into ordered jobs.

#include <cstdint>
#include <cstring>
#include <string>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/util/chunk_buffer_pool.h"

namespace agent_test {

// A file as the session sees it: its bytes (zero where a hole is) and its holes, by 128 KiB unit.
struct SourceImage {
    static constexpr uint64_t BlockSize = 4096;
    static constexpr uint64_t HoleUnit = DedupAgent::OrderedFileJob::HoleUnit;

    std::string bytes;
    std::set<uint64_t> holeUnits;

    uint64_t size() const { return bytes.size(); }
};

// A file read as the jobs need it: `read` fills `length` bytes from `offset` (zeros where a hole is).
struct SourceReader {
    uint64_t size = 0;
    std::set<uint64_t> holeUnits;
    std::function<void(uint64_t offset, char* out, uint64_t length)> read;
};

// The session's cut of a file, made as the chain takes the jobs: jobs of at most 1024 blocks with
// running sequence ids; the last one ends the file. Hole units never straddle a job. Each job's bytes
// are read into one pooled buffer and its blocks are slices of it (the worker's shared-memory writes
// slice pooled buffers too, filled record after record).
class OrderedJobs {
public:
    static constexpr uint64_t JobBytes = 1024 * SourceImage::BlockSize;
    static_assert(JobBytes % SourceImage::HoleUnit == 0);

    OrderedJobs(SourceReader source, DedupAgent::OpenedFilePtr file,
                std::shared_ptr<DedupEngine::ChunkBufferPool> pool = DedupEngine::ChunkBufferPool::create(JobBytes, 16))
        : _source(std::move(source)), _file(std::move(file)), _pool(std::move(pool))
    {}
    // The image must outlive the jobs' making.
    OrderedJobs(const SourceImage& image, DedupAgent::OpenedFilePtr file)
        : OrderedJobs(SourceReader{image.size(), image.holeUnits,
                                   [&image](uint64_t offset, char* out, uint64_t length) {
                                       std::memcpy(out, image.bytes.data() + offset, length);
                                   }},
                      std::move(file))
    {}

    uint64_t count() const { return std::max<uint64_t>(1, (_source.size + JobBytes - 1) / JobBytes); }

    std::unique_ptr<DedupAgent::Job> job(uint64_t n) const
    {
        const uint64_t start = n * JobBytes;
        auto job = std::make_unique<DedupAgent::OrderedFileJob>(_file, DedupAgent::JobType::Data, start, n);
        const uint64_t end = std::min<uint64_t>(start + JobBytes, _source.size);
        DedupEngine::PooledBuffer buffer = _pool->lease();
        _source.read(start, buffer.data(), end - start);
        for (uint64_t offset = start; offset < end;) {
            if (offset % SourceImage::HoleUnit == 0 && _source.holeUnits.count(offset / SourceImage::HoleUnit) != 0) {
                job->addChunk(DedupEngine::ChunkType::Hole, SourceImage::HoleUnit);
                offset += SourceImage::HoleUnit;
                continue;
            }
            job->_addChunk(offset, buffer.slice(offset - start, SourceImage::BlockSize));
            offset += SourceImage::BlockSize;
        }
        if (n + 1 == count()) {
            job->setEOF(_source.size);
        }
        return job;
    }

private:
    const SourceReader _source;
    const DedupAgent::OpenedFilePtr _file;
    const std::shared_ptr<DedupEngine::ChunkBufferPool> _pool;
};

// 4096 bytes that no codec shrinks, one pattern per seed. Four independent generators side by
// side: the benchmark's feeder makes every source block, and one serial chain would cost it a
// third of its time.
inline void fillRandomBlock(char* block, uint64_t seed)
{
    constexpr size_t Lanes = 4;
    uint64_t state[Lanes];
    for (size_t lane = 0; lane < Lanes; ++lane) {
        state[lane] = (seed * Lanes + lane) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    }
    for (size_t at = 0; at < SourceImage::BlockSize; at += sizeof(state)) {
        for (uint64_t& lane : state) {
            lane ^= lane << 13;
            lane ^= lane >> 7;
            lane ^= lane << 17;
        }
        std::memcpy(block + at, state, sizeof(state));
    }
}

// Of every 512 KiB: one hole unit, a zero run of ten blocks, every seventh block one of five
// repeated contents, the rest unique random data.
inline SourceImage mixedImage(uint64_t bytes, uint64_t seed = 0)
{
    SourceImage image;
    image.bytes.assign(bytes, '\0');
    for (uint64_t block = 0; block * SourceImage::BlockSize < bytes; ++block) {
        const uint64_t unit = block * SourceImage::BlockSize / SourceImage::HoleUnit;
        char* data = image.bytes.data() + block * SourceImage::BlockSize;
        if (unit % 4 == 3) {
            image.holeUnits.insert(unit);
        } else if (block % 128 >= 10 && block % 128 < 20) {
            continue; // zeros
        } else if (block % 7 == 3) {
            fillRandomBlock(data, 1000000 + block % 5);
        } else {
            fillRandomBlock(data, seed * 0x100000000ull + block);
        }
    }
    return image;
}

} // namespace agent_test
