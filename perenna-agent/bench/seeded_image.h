// A reproducible disk image for whole-image backups: per 1 MiB region, chosen from the seed, 40%
// holes (never written) and 60% used: unique random data (36%), copies of an earlier random region
// (12%) and written zeros (12%). The second version changes 5% of the image's blocks, in runs of
// eight at places chosen from the seed, to new random data. Same seed and size, same bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/source_images.h"

namespace agent_bench {

class SeededImage {
public:
    static constexpr uint64_t Block = agent_test::SourceImage::BlockSize;
    static constexpr uint64_t Region = 1 << 20;
    static constexpr uint64_t RunBlocks = 8;

    // `bytes` a multiple of 1 MiB.
    SeededImage(uint64_t bytes, uint64_t seed) : _bytes(bytes), _seed(seed)
    {
        if (bytes == 0 || bytes % Region != 0) {
            throw std::invalid_argument("image size must be a positive multiple of 1 MiB");
        }
        std::mt19937_64 random(seed);
        std::vector<uint64_t> randomRegions;
        for (uint64_t region = 0; region < bytes / Region; ++region) {
            const uint64_t draw = random() % 100;
            Kind kind = draw < 40 ? Kind::Hole : draw < 76 ? Kind::Random : draw < 88 ? Kind::Copy : Kind::Zero;
            uint64_t source = region;
            if (kind == Kind::Copy) {
                if (randomRegions.empty()) {
                    kind = Kind::Random;
                } else {
                    source = randomRegions[random() % randomRegions.size()];
                }
            }
            if (kind == Kind::Random) {
                randomRegions.push_back(region);
            }
            _regions.push_back({kind, source});
        }
        // 5% of the blocks, in runs at distinct places.
        std::vector<uint64_t> places(bytes / Block / RunBlocks);
        std::iota(places.begin(), places.end(), 0);
        std::shuffle(places.begin(), places.end(), random);
        places.resize(std::max<uint64_t>(1, bytes / Block / 20 / RunBlocks));
        std::sort(places.begin(), places.end());
        _changedRuns = std::move(places);
    }

    uint64_t size() const { return _bytes; }
    uint64_t changedBlocks() const { return _changedRuns.size() * RunBlocks; }
    uint64_t changedRuns() const { return _changedRuns.size(); }
    // Bytes of regions that hold data or written zeros.
    uint64_t usedBytes() const
    {
        return Region * static_cast<uint64_t>(std::count_if(_regions.begin(), _regions.end(),
                                                            [](const RegionPlan& r) { return r.kind != Kind::Hole; }));
    }

    // Writes the first version (`second` false) or the second one as a sparse file at `path`.
    void write(const std::string& path, bool second) const
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(_bytes)) != 0) {
            throw std::runtime_error("cannot create " + path);
        }
        std::string buffer(Region, '\0');
        for (uint64_t region = 0; region < _regions.size(); ++region) {
            const RegionPlan& plan = _regions[region];
            if (plan.kind == Kind::Hole) {
                continue;
            }
            std::fill(buffer.begin(), buffer.end(), '\0');
            if (plan.kind != Kind::Zero) {
                for (uint64_t at = 0; at < Region; at += Block) {
                    agent_test::fillRandomBlock(buffer.data() + at, _blockSeed(plan.source * Region + at));
                }
            }
            _put(fd, buffer.data(), Region, region * Region, path);
        }
        if (second) {
            std::string run(RunBlocks * Block, '\0');
            for (const uint64_t place : _changedRuns) {
                for (uint64_t block = 0; block < RunBlocks; ++block) {
                    agent_test::fillRandomBlock(run.data() + block * Block, ~_blockSeed(place * RunBlocks + block));
                }
                _put(fd, run.data(), run.size(), place * RunBlocks * Block, path);
            }
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            throw std::runtime_error("cannot write " + path);
        }
    }

private:
    enum class Kind { Hole, Random, Copy, Zero };
    struct RegionPlan {
        Kind kind;
        uint64_t source; // the region whose random content this one holds
    };

    uint64_t _blockSeed(uint64_t offset) const { return (_seed << 40) ^ (offset / Block); }

    static void _put(int fd, const char* data, uint64_t length, uint64_t offset, const std::string& path)
    {
        if (::pwrite(fd, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
            throw std::runtime_error("cannot write " + path);
        }
    }

    const uint64_t _bytes;
    const uint64_t _seed;
    std::vector<RegionPlan> _regions;
    std::vector<uint64_t> _changedRuns;
};

} // namespace agent_bench
