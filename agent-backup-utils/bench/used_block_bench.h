#pragma once

// Shared set-up of the used-block benchmarks: a scratch image made once per run by the host
// tools, and the timed read of its used-block bitmap.

#include "fs_tools.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace abu_bench {

// A fresh directory in /tmp holding one image file that `fill` makes; removed with everything in
// it when the object goes away.
class ScratchImage {
public:
    using Fill = std::function<void(const std::string& dir, const std::string& image)>;

    ScratchImage(const std::string& prefix, const std::string& file_name, const Fill& fill)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        _dir = pattern;
        _image = _dir + "/" + file_name;
        fill(_dir, _image);
    }
    ~ScratchImage()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;

    const std::string& path() const { return _image; }

private:
    std::string _dir;
    std::string _image;
};

// Times opening the image with `FileSystem` and reading its used-block bitmap; reports the block
// count and the share of blocks in use.
template <typename FileSystem> void measureUsedBlockBitmap(benchmark::State& state, const std::string& image)
{
    uint64_t used = 0;
    uint64_t total = 0;
    for (auto _ : state) {
        FileSystem fs;
        if (!fs.init(image, 0)) {
            state.SkipWithError("init failed");
            return;
        }
        benchmark::DoNotOptimize(fs.getBlockBitmap().data());
        total = fs.getTotalBlockCount();
        used = 0;
        for (const uint8_t byte : fs.getBlockBitmap()) {
            used += static_cast<uint64_t>(__builtin_popcount(byte));
        }
    }
    state.counters["blocks"] = static_cast<double>(total);
    state.counters["used_share"] = total ? static_cast<double>(used) / static_cast<double>(total) : 0;
}

} // namespace abu_bench
