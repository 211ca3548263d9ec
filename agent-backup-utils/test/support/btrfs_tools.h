/*
 * Derives expected results for btrfs tests from the text of the btrfs tools, and edits raw image
 * bytes. dumpTree() is the base: chunks() and extentTreeExtents() run it themselves, while
 * fileBlocks() and inodeOf() take a listing already made. Items carry logical addresses, which
 * deviceOffsets() turns into device offsets by means of the chunk list, so chunks() has to run
 * before any mapping. ExpectedBitmap gathers the resulting ranges as one bit per sector.
 * ImageBytes works below all this, and a checksummed block changed through it needs reseal()
 * afterwards.
 */
#pragma once

// Test helpers around btrfs images: making them with mkfs.btrfs and reading what
// "btrfs inspect-internal" reports about them.

#include "fs_tools.h"
#include "used_blocks_check.h"

#include <agent-backup-utils/platform/linux/fs/crc32.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace abu_test::btrfs {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSuperOffset = 0x10000;
constexpr uint64_t kSuperSize = 4096;

// A sparse image file of `size` bytes made into btrfs, filled from `rootdir` when given.
inline void makeImage(const std::string& image, uint64_t size, const std::vector<std::string>& options,
                      const std::string& rootdir = "")
{
    makeSparseFile(image, size);
    std::vector<std::string> argv = {"mkfs.btrfs", "-q", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!rootdir.empty()) {
        argv.insert(argv.end(), {"--rootdir", rootdir});
    }
    argv.push_back(image);
    runChecked(argv);
}

// Numeric fields of the super block by the names "dump-super" prints.
inline std::map<std::string, uint64_t> superBlock(const std::string& image)
{
    std::istringstream lines(runChecked({"btrfs", "inspect-internal", "dump-super", image}));
    std::map<std::string, uint64_t> fields;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        std::string value;
        // Only lines whose second word starts with a digit are kept. Base 0 lets stoull read both
        // decimal and 0x values, and a name that occurs again overwrites the earlier value.
        if (words >> name >> value && !value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) {
            fields[name] = std::stoull(value, nullptr, 0);
        }
    }
    return fields;
}

// One leaf item of a "dump-tree" listing: its key and the lines printed under it.
struct Item {
    // Key parts stay text because the tool prints some well-known ids as names; callers convert
    // the ones they know to be numbers.
    std::string object_id;
    std::string type;
    std::string offset;
    std::string body;
};

// The items of a "dump-tree" listing, in order, and the addresses of the tree blocks it shows.
struct Listing {
    std::vector<Item> items;
    std::vector<uint64_t> blocks;
};

inline Listing dumpTree(const std::vector<std::string>& arguments, const std::string& image)
{
    std::vector<std::string> argv = {"btrfs", "inspect-internal", "dump-tree"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(image);
    std::istringstream lines(runChecked(argv));
    // From "item 3 key (257 EXTENT_DATA 0)" this captures "257", "EXTENT_DATA" and "0".
    static const std::regex item_line(R"(^\s+item \d+ key \((\S+) (\S+) (\S+)\))");
    static const std::regex block_line(R"(^(leaf|node) (\d+) (items|level) )");
    Listing listing;
    std::set<uint64_t> seen;
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, match, item_line)) {
            listing.items.push_back({match[1], match[2], match[3], ""});
        } else if (std::regex_search(line, match, block_line)) {
            // An address shown more than once is kept at its first appearance only.
            if (seen.insert(std::stoull(match[2])).second) {
                listing.blocks.push_back(std::stoull(match[2]));
            }
        } else if (!listing.items.empty()) {
            // Lines ahead of the first item have no owner and are dropped.
            listing.items.back().body += line + "\n";
        }
    }
    return listing;
}

// The number after `label` in the text, e.g. "bytenr" in "... bytenr 30670848 ...".
inline uint64_t numberAfter(const std::string& text, const std::string& label)
{
    // The label is inserted as a regular expression, so a caller can skip a number with \\d+ but
    // must escape a literal parenthesis. The first match in the text wins.
    const std::regex pattern("\\b" + label + "\\s*(\\d+)");
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        throw std::runtime_error("no " + label + " in: " + text);
    }
    return std::stoull(match[1]);
}

// A logical range [logical, logical + length) and the device offset of each of its stripes.
// deviceOffsets() treats every stripe as a full copy, which holds for single, DUP and RAID1 but
// not for striped profiles.
struct Chunk {
    uint64_t logical = 0;
    uint64_t length = 0;
    std::vector<uint64_t> stripe_offsets;
};

inline std::vector<Chunk> chunks(const std::string& image)
{
    std::vector<Chunk> result;
    static const std::regex stripe_line(R"(stripe \d+ devid \d+ offset (\d+))");
    for (const Item& item : dumpTree({"-t", "chunk"}, image).items) {
        if (item.type != "CHUNK_ITEM") {
            continue;
        }
        // In a chunk item's key the offset is the logical start; the length is in the body.
        Chunk chunk{std::stoull(item.offset), numberAfter(item.body, "length"), {}};
        for (std::sregex_iterator it(item.body.begin(), item.body.end(), stripe_line), end; it != end; ++it) {
            chunk.stripe_offsets.push_back(std::stoull((*it)[1]));
        }
        result.push_back(chunk);
    }
    return result;
}

// Device offsets of every copy of a logical address.
inline std::vector<uint64_t> deviceOffsets(const std::vector<Chunk>& chunks, uint64_t logical)
{
    for (const Chunk& chunk : chunks) {
        if (logical >= chunk.logical && logical < chunk.logical + chunk.length) {
            std::vector<uint64_t> offsets;
            for (const uint64_t stripe : chunk.stripe_offsets) {
                // The distance into the chunk is the same in each copy: with a chunk at 1000 and
                // stripes at 5000 and 9000, logical 1200 maps to 5200 and 9200.
                offsets.push_back(stripe + (logical - chunk.logical));
            }
            return offsets;
        }
    }
    throw std::runtime_error("no chunk holds logical " + std::to_string(logical));
}

struct Extent {
    uint64_t logical;
    uint64_t length;
};

// Every extent and tree block the extent tree lists.
inline std::vector<Extent> extentTreeExtents(const std::string& image, uint64_t nodesize)
{
    std::vector<Extent> extents;
    for (const Item& item : dumpTree({"-t", "extent"}, image).items) {
        if (item.type == "EXTENT_ITEM") {
            extents.push_back({std::stoull(item.object_id), std::stoull(item.offset)});
        } else if (item.type == "METADATA_ITEM") {
            // A METADATA_ITEM key holds the tree level where an EXTENT_ITEM has its length, so the
            // size has to come from the caller's node size.
            extents.push_back({std::stoull(item.object_id), nodesize});
        }
    }
    return extents;
}

// One bit per sector of the volume, as the reader's bitmap should hold them.
class ExpectedBitmap {
public:
    // The bit count is rounded up so that a partial last sector has a bit: 10000 bytes in sectors
    // of 4096 give 3.
    ExpectedBitmap(uint64_t total_bytes, uint64_t sector)
        : _sector(sector), _total_bytes(total_bytes), _used((total_bytes + sector - 1) / sector, false)
    {}

    void markDevice(uint64_t offset, uint64_t length)
    {
        const uint64_t end = std::min(offset + length, _total_bytes);
        // Any sector touched is marked, so the start rounds down and the end up: with sectors of
        // 4096, offset 6000 and length 3000 mark sectors 1 and 2. Testing offset < end keeps an
        // empty range, or one beyond the volume, from marking anything.
        for (uint64_t block = offset / _sector; offset < end && block < (end + _sector - 1) / _sector; ++block) {
            _used[block] = true;
        }
    }
    // Only the start is looked up, so the range must lie within a single chunk.
    void markLogical(const std::vector<Chunk>& chunks, uint64_t logical, uint64_t length)
    {
        for (const uint64_t offset : deviceOffsets(chunks, logical)) {
            markDevice(offset, length);
        }
    }
    const std::vector<bool>& used() const { return _used; }

private:
    uint64_t _sector;
    uint64_t _total_bytes;
    std::vector<bool> _used;
};

// The blocks a file's extents fill whole, first copy only, from the listing of its tree.
inline std::vector<uint64_t> fileBlocks(const Listing& tree, const std::vector<Chunk>& chunks, uint64_t inode,
                                        uint64_t sector)
{
    std::vector<uint64_t> blocks;
    for (const Item& item : tree.items) {
        // Inline data sits in the tree leaf itself and fills no block of its own.
        if (item.type != "EXTENT_DATA" || item.object_id != std::to_string(inode) ||
            item.body.find("(inline)") != std::string::npos) {
            continue;
        }
        uint64_t logical = numberAfter(item.body, "disk byte");
        // Disk byte 0 denotes a hole, which has no place on the device.
        if (logical == 0) {
            continue;
        }
        uint64_t length = numberAfter(item.body, "disk byte \\d+ nr");
        if (item.body.find("compression 0 ") != std::string::npos) {
            // A file may use just part of an uncompressed extent: disk byte 13631488 with data
            // offset 4096 nr 4096 gives logical 13635584 and length 4096. A compressed extent
            // keeps its full on-disk range, because the data offset counts uncompressed bytes.
            logical += numberAfter(item.body, "extent data offset");
            length = numberAfter(item.body, "extent data offset \\d+ nr");
        }
        const uint64_t physical = deviceOffsets(chunks, logical).front();
        // Unlike markDevice(), this rounds inwards to keep whole blocks only: with sectors of
        // 4096, physical 6000 and length 12000 give blocks 2 and 3.
        for (uint64_t block = (physical + sector - 1) / sector; block < (physical + length) / sector; ++block) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

// The inode a directory entry of that name points to in the listing.
inline uint64_t inodeOf(const Listing& tree, const std::string& name)
{
    for (const Item& item : tree.items) {
        // The newline after the name stops "a" from matching an entry called "ab".
        if (item.type == "DIR_ITEM" && item.body.find("name: " + name + "\n") != std::string::npos) {
            return numberAfter(item.body, "location key \\(");
        }
    }
    throw std::runtime_error("no directory entry " + name);
}

// Reads, changes and writes back raw bytes of an image.
class ImageBytes {
public:
    explicit ImageBytes(const std::string& image) : _fd(::open(image.c_str(), O_RDWR | O_CLOEXEC))
    {
        if (_fd < 0) {
            throw std::runtime_error("cannot open " + image);
        }
    }
    ~ImageBytes() { ::close(_fd); }
    // The object owns its descriptor, and a copy would close it a second time.
    ImageBytes(const ImageBytes&) = delete;
    ImageBytes& operator=(const ImageBytes&) = delete;

    std::vector<uint8_t> read(uint64_t offset, size_t length) const
    {
        std::vector<uint8_t> bytes(length);
        // A range that runs past the end of the image gives a short count and throws, so callers
        // never receive partly filled bytes.
        if (::pread(_fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
            throw std::runtime_error("short read");
        }
        return bytes;
    }
    void write(uint64_t offset, const std::vector<uint8_t>& bytes) const
    {
        if (::pwrite(_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("short write");
        }
    }
    // Bytes are copied in host order, which matches the little-endian fields of btrfs only on a
    // little-endian host; T must be trivially copyable.
    template <typename T> T get(uint64_t offset) const
    {
        T value{};
        const std::vector<uint8_t> bytes = read(offset, sizeof(T));
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }
    template <typename T> void put(uint64_t offset, T value) const
    {
        std::vector<uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        write(offset, bytes);
    }
    // Recomputes the crc32c of the block (super block or tree node) that starts at `offset`.
    void reseal(uint64_t offset, uint64_t length) const
    {
        const std::vector<uint8_t> block = read(offset, length);
        // The first 32 bytes are the checksum field and are left out, so a 4096-byte block is
        // summed over 4064 bytes and `length` must exceed 32. The all-ones seed and the final
        // inversion are the usual crc32c convention. Call this after the last edit to the block,
        // since any later change makes the sum stale.
        const uint32_t crc = ~agentbackuputils::ext_crc32c_le(~0u, block.data() + 32, length - 32);
        put<uint32_t>(offset, crc);
    }

private:
    int _fd;
};

} // namespace abu_test::btrfs
