/*
 * Searches a text, or this process's own writable memory, for a byte sequence that the object
 * itself keeps only XORed with a fixed mask. Because the stored copy differs from the sought
 * bytes, a scan does not take the needle object for a match. The memory search lists the mappings,
 * reads them chunk by chunk into a buffer and runs the same comparison on it as the text search.
 */
#include "palisor/testing/own_memory.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace palisor::testing {

namespace {

constexpr unsigned char Mask = 0xa5;
constexpr uint64_t LargestMapping = 1ull << 30;
constexpr size_t ChunkSize = 1 << 20;

struct Mapping {
    uint64_t start;
    uint64_t end;
};

// A line starting "1000-3000 rw-p" gives start 0x1000 and an exclusive end 0x3000. A mapping over
// 1 GiB is left out whole, not cut down, so nothing in it is searched.
std::vector<Mapping> writableMappings()
{
    std::ifstream maps("/proc/self/maps");
    std::vector<Mapping> found;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        const size_t dash = range.find('-');
        if (dash == std::string::npos || permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') {
            continue;
        }
        const Mapping mapping{std::stoull(range.substr(0, dash), nullptr, 16),
                              std::stoull(range.substr(dash + 1), nullptr, 16)};
        if (mapping.end - mapping.start <= LargestMapping) {
            found.push_back(mapping);
        }
    }
    return found;
}

// memchr finds the candidates: a byte loop of our own is slow under the sanitizers' instrumentation.
bool holds(const unsigned char* data, size_t size, const std::string& masked)
{
    if (size < masked.size()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(masked[0] ^ Mask);
    // The last position where the needle still fits: with 10 bytes and a needle of 3 it is data +
    // 7. The size check above keeps it from falling before data.
    const unsigned char* const last = data + size - masked.size();
    for (const unsigned char* at = data; at <= last; ++at) {
        at = static_cast<const unsigned char*>(std::memchr(at, first, static_cast<size_t>(last - at) + 1));
        if (at == nullptr) {
            return false;
        }
        size_t same = 1;
        while (same < masked.size() &&
               static_cast<unsigned char>(at[same] ^ Mask) == static_cast<unsigned char>(masked[same])) {
            ++same;
        }
        if (same == masked.size()) {
            return true;
        }
    }
    return false;
}

} // namespace

// An empty needle is refused because holds() reads the first masked byte unconditionally.
MaskedNeedle::MaskedNeedle(const std::string& bytes) : _masked(bytes)
{
    if (bytes.empty()) {
        throw std::invalid_argument("empty needle");
    }
    for (char& byte : _masked) {
        byte = static_cast<char>(byte ^ Mask);
    }
}

bool MaskedNeedle::in(const std::string& text) const
{
    return holds(reinterpret_cast<const unsigned char*>(text.data()), text.size(), _masked);
}

bool MaskedNeedle::inOwnMemory() const
{
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        throw std::runtime_error("cannot open /proc/self/mem");
    }
    // Consecutive chunks overlap by the needle's length, so a match across a border is seen.
    std::vector<unsigned char> chunk(ChunkSize + _masked.size());
    bool found = false;
    for (const Mapping& mapping : writableMappings()) {
        for (uint64_t at = mapping.start; at < mapping.end && !found; at += ChunkSize) {
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(chunk.size(), mapping.end - at));
            const ssize_t got = ::pread(memory, chunk.data(), wanted, static_cast<off_t>(at));
            // A chunk that cannot be read is passed over, and a short read is searched only as far
            // as it got. The buffer is writable memory too, so it is wiped after each chunk: a
            // leftover copy could otherwise be found by a later read.
            if (got > 0) {
                found = holds(chunk.data(), static_cast<size_t>(got), _masked);
            }
            ::explicit_bzero(chunk.data(), chunk.size());
        }
    }
    ::close(memory);
    return found;
}

} // namespace palisor::testing
