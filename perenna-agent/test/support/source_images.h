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

// The session's cut of a file: jobs of at most 1024 blocks with running sequence ids; the last one
// ends the file. Hole units never straddle a job.
inline std::vector<std::unique_ptr<DedupAgent::Job>> orderedJobs(const SourceImage& image,
                                                                 const DedupAgent::OpenedFilePtr& file)
{
    constexpr uint64_t JobBytes = 1024 * SourceImage::BlockSize;
    static_assert(JobBytes % SourceImage::HoleUnit == 0);
    std::vector<std::unique_ptr<DedupAgent::Job>> jobs;
    for (uint64_t start = 0; start < image.size() || jobs.empty(); start += JobBytes) {
        auto job = std::make_unique<DedupAgent::OrderedFileJob>(file, DedupAgent::JobType::Data, start, jobs.size());
        const uint64_t end = std::min<uint64_t>(start + JobBytes, image.size());
        for (uint64_t offset = start; offset < end;) {
            if (offset % SourceImage::HoleUnit == 0 && image.holeUnits.count(offset / SourceImage::HoleUnit) != 0) {
                job->addChunk(DedupEngine::ChunkType::Hole, SourceImage::HoleUnit);
                offset += SourceImage::HoleUnit;
                continue;
            }
            job->_addChunk(offset, DedupEngine::Chunk(image.bytes.data() + offset, SourceImage::BlockSize));
            offset += SourceImage::BlockSize;
        }
        if (end == image.size()) {
            job->setEOF(image.size());
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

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
