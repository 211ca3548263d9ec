#pragma once

// Source files for whole-pipeline runs and the session's cut of them into ordered jobs.

#include <cstdint>
#include <cstring>
#include <string>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "zelmdedup-engine/module/job.h"

namespace agent_test {

// A file as the session sees it: its bytes (zero where a hole is) and its holes, by 128 KiB unit.
struct SourceImage {
    static constexpr uint64_t BlockSize = 4096;
    static constexpr uint64_t HoleUnit = DedupAgent::OrderedFileJob::HoleUnit;

    std::string bytes;
    std::set<uint64_t> holeUnits;

    uint64_t size() const { return bytes.size(); }
};

// The session's cut of a file, made as the chain takes the jobs: jobs of at most 1024 blocks with
// running sequence ids; the last one ends the file. Hole units never straddle a job.
class OrderedJobs {
public:
    static constexpr uint64_t JobBytes = 1024 * SourceImage::BlockSize;
    static_assert(JobBytes % SourceImage::HoleUnit == 0);

    OrderedJobs(const SourceImage& image, DedupAgent::OpenedFilePtr file) : _image(image), _file(std::move(file)) {}

    uint64_t count() const { return std::max<uint64_t>(1, (_image.size() + JobBytes - 1) / JobBytes); }

    std::unique_ptr<DedupAgent::Job> job(uint64_t n) const
    {
        const uint64_t start = n * JobBytes;
        auto job = std::make_unique<DedupAgent::OrderedFileJob>(_file, DedupAgent::JobType::Data, start, n);
        const uint64_t end = std::min<uint64_t>(start + JobBytes, _image.size());
        for (uint64_t offset = start; offset < end;) {
            if (offset % SourceImage::HoleUnit == 0 && _image.holeUnits.count(offset / SourceImage::HoleUnit) != 0) {
                job->addChunk(DedupEngine::ChunkType::Hole, SourceImage::HoleUnit);
                offset += SourceImage::HoleUnit;
                continue;
            }
            job->_addChunk(offset, DedupEngine::Chunk(_image.bytes.data() + offset, SourceImage::BlockSize));
            offset += SourceImage::BlockSize;
        }
        if (n + 1 == count()) {
            job->setEOF(_image.size());
        }
        return job;
    }

private:
    const SourceImage& _image;
    const DedupAgent::OpenedFilePtr _file;
};

// 4096 bytes that no codec shrinks, one pattern per seed.
inline void fillRandomBlock(char* block, uint64_t seed)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (size_t at = 0; at < SourceImage::BlockSize; at += sizeof(state)) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block + at, &state, sizeof(state));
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
