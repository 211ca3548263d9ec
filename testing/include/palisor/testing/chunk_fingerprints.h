// The fingerprints of one stored file's chunks by file offset, as the stateful stand-in learns them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace palisor::testing {

// Chunk-aligned offsets live in pages of consecutive chunks, so that a file's many chunks cost no
// allocation each and are looked up in file order from memory close together; any other offset
// is kept on its own.
class ChunkFingerprints {
public:
    using Fingerprint = std::array<uint8_t, 32>;

    void set(uint64_t offset, const Fingerprint& fingerprint)
    {
        if (offset % ChunkSize != 0) {
            _unaligned.insert_or_assign(offset, fingerprint);
            return;
        }
        Page& page = _pages[offset / PageSpan];
        const size_t slot = offset % PageSpan / ChunkSize;
        page.fingerprints[slot] = fingerprint;
        page.known |= uint64_t{1} << slot;
    }

    // Nothing when no fingerprint was set at `offset`.
    const Fingerprint* find(uint64_t offset) const
    {
        if (offset % ChunkSize != 0) {
            const auto found = _unaligned.find(offset);
            return found == _unaligned.end() ? nullptr : &found->second;
        }
        const auto page = _pages.find(offset / PageSpan);
        const size_t slot = offset % PageSpan / ChunkSize;
        if (page == _pages.end() || (page->second.known & (uint64_t{1} << slot)) == 0) {
            return nullptr;
        }
        return &page->second.fingerprints[slot];
    }

    // How many offsets have a fingerprint.
    size_t size() const
    {
        size_t count = _unaligned.size();
        for (const auto& [index, page] : _pages) {
            count += static_cast<size_t>(std::popcount(page.known));
        }
        return count;
    }

private:
    static constexpr uint64_t ChunkSize = 4096;
    static constexpr size_t PageChunks = 64;
    static constexpr uint64_t PageSpan = PageChunks * ChunkSize;

    struct Page {
        std::array<Fingerprint, PageChunks> fingerprints{};
        uint64_t known = 0; // bit i: fingerprints[i] was set
    };

    std::unordered_map<uint64_t, Page> _pages; // by offset / PageSpan
    std::unordered_map<uint64_t, Fingerprint> _unaligned;
};

} // namespace palisor::testing
