/*
 * Reads a btrfs volume straight from its device, checking the super block, the chunk mappings and
 * each tree node before use. open() drops the old state, loads the super block into `_sb`, then
 * reads the root tree, and sets `_initialized` when both succeed. Tree reads start from logical
 * addresses, which `_mappings` turns into device offsets, so the mappings must be in place before
 * a node is read. Walks go depth first, handing each child the key range its parent allows. A
 * visitor steers the walk by its result: 0 goes on, anything else stops it.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include <agent-backup-utils/platform/linux/fs/btrfs-node.h>
#include <agent-backup-utils/platform/linux/fs/btrfs-utils.h>
#include <agent-backup-utils/platform/linux/fs/crc32.h>

#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
// The one checksum type computed here; super block and node sums are compared when the volume uses
// it.
constexpr uint16_t kCsumTypeCrc32c = 0;
// Sector and node sizes are powers of two from 4096 to 65536, and a node is never smaller than a
// sector.
constexpr uint32_t kMinSectorSize = 4096;
constexpr uint32_t kMaxNodeSize = 65536;

// Orders keys by object id, then type, then offset, so (256, 12, 0) sorts before (257, 1, 0).
// Comparing instead of subtracting keeps 64-bit differences from being cut down to an int.
int compareKeys(const btrfs_key& a, const btrfs_key& b)
{
    if (a.object_id != b.object_id) {
        return a.object_id < b.object_id ? -1 : 1;
    }
    if (a.type != b.type) {
        return a.type < b.type ? -1 : 1;
    }
    if (a.offset != b.offset) {
        return a.offset < b.offset ? -1 : 1;
    }
    return 0;
}

} // namespace

// Keys a node may hold: at least `low`, and below `high` when there is a bound. Children get
// disjoint ranges, so a corrupt pointer can never make a walk visit an inner node twice.
struct Btrfs::KeyRange {
    btrfs_key low{};
    bool bounded = false;
    btrfs_key high{};

    // A default range takes any key: its low end is all zero and it has no upper bound.
    bool contains(const btrfs_key& key) const
    {
        return compareKeys(key, low) >= 0 && (!bounded || compareKeys(key, high) < 0);
    }
};

// unique_ptr skips its deleter for a null pointer, so fclose never gets one.
void Btrfs::FileCloser::operator()(FILE* fp) const
{
    std::fclose(fp);
}

Btrfs::Btrfs() : _sb{} {}

Btrfs::~Btrfs() = default;

// The path is stored before the attempt, so open() without arguments can try the same volume again
// even after a failure.
bool Btrfs::init(const std::string& path, int /*flags*/)
{
    _bdev = path;
    if (open(path) < 0) {
        AB_LOG_ERR(kComponent, "failed to open btrfs bdev at '%s'", path.c_str());
        return false;
    }
    return true;
}

int Btrfs::open()
{
    return open(_bdev);
}

// `_initialized` goes down first, so a failed reopen makes the size getters return 0 instead of
// the figures of the earlier volume. The root tree is tried only once the super block has been
// accepted.
int Btrfs::open(const std::string& bdev)
{
    _initialized = false;
    _mappings.clear();
    if (openDevice(bdev, O_RDONLY) != 0) {
        AB_LOG_ERR(kComponent, "Failed to open %s", bdev.c_str());
    } else if (readSuper() == 0 && readRootTree() == 0) {
        _initialized = true;
        return 0;
    }
    // Nothing read from a volume that failed to open is trusted.
    _sb = btrfs_super_block{};
    _mappings.clear();
    _bitmap.clear();
    return -1;
}

uint64_t Btrfs::getBlockSize() const
{
    return _initialized ? _sb.sectorsize : 0;
}

uint64_t Btrfs::getTotalBlockCount() const
{
    // Rounds up so that a partial last sector counts: 10000 bytes in 4096-byte sectors give 14095
    // / 4096 = 3 blocks. The flag also keeps a zeroed `_sb` from causing a division by zero.
    return _initialized ? (_sb.total_bytes + _sb.sectorsize - 1) / _sb.sectorsize : 0;
}

// The reference stays tied to this object, and the next open() rewrites or empties what it shows.
const std::vector<uint8_t>& Btrfs::getBlockBitmap() const
{
    return _bitmap;
}

std::vector<uint64_t> Btrfs::getBadBlockNumbers()
{
    return {};
}

// Needs no mount point, since reads go through the device descriptor; reports success without
// doing anything.
int Btrfs::mount(const std::string& /*path*/) const
{
    return 0;
}

int Btrfs::umount() const
{
    return 0;
}

// `_sb` is filled only after the raw bytes pass checkSuper, so a failed read leaves it zeroed.
int Btrfs::readSuper()
{
    _sb = btrfs_super_block{};
    uint8_t raw[BTRFS_SUPER_INFO_SIZE];
    if (const int read = readDevice(BTRFS_SUPER_INFO_OFFSET, raw, sizeof(raw)); read != 0) {
        AB_LOG_ERR(kComponent, "failed to read super block: %s", std::strerror(-read));
        return -1;
    }
    if (checkSuper(raw) != 0) {
        return -1;
    }
    std::memcpy(&_sb, raw, sizeof(_sb));
    // Same sum as getTotalBlockCount(), which cannot be called here: it returns 0 until open() has
    // finished.
    const uint64_t blocks = (_sb.total_bytes + _sb.sectorsize - 1) / _sb.sectorsize;
    // One bit per block in whole bytes, all clear: 20 blocks take 27 / 8 = 3 bytes.
    _bitmap.assign((blocks + 7) / 8, 0);
    return 0;
}

// Works in order of trust: magic and checksum first, then limits on what this reader supports,
// then the geometry. Later code divides by, allocates from and indexes with these fields without
// testing them again. Nothing is stored, so a refusal leaves `_sb` alone.
int Btrfs::checkSuper(const uint8_t* raw) const
{
    btrfs_super_block sb;
    std::memcpy(&sb, raw, sizeof(sb));
    const char* fault = nullptr;
    if (sb.magic != BTRFS_MAGIC) {
        fault = "bad magic";
    } else if (btrfs_csum_map.count(sb.csum_type) == 0) {
        fault = "unknown checksum type";
    } else if (sb.csum_type == kCsumTypeCrc32c && !checksumMatches(raw, BTRFS_SUPER_INFO_SIZE)) {
        fault = "checksum mismatch";
    }
    if (fault) {
        AB_LOG_ERR(kComponent, "invalid btrfs super block: %s", fault);
        return -1;
    }
    // With one device, addMapping can demand that each stripe names the device described in the
    // super block.
    if (sb.num_devices != 1) {
        AB_LOG_ERR(kComponent, "unsupported btrfs volume: %lu devices", sb.num_devices);
        return -1;
    }
    // An incompat bit outside the supported set means a layout this code cannot interpret, so even
    // reading is refused.
    if ((sb.incompat_flags & ~BTRFS_FEATURE_INCOMPAT_SUPPORTED) != 0) {
        AB_LOG_ERR(kComponent, "unsupported btrfs volume: incompat flags 0x%lx", sb.incompat_flags);
        return -1;
    }
    // The super block records its own address; a mirror copy placed here would carry a different
    // one.
    if (sb.bytenr != BTRFS_SUPER_INFO_OFFSET) {
        fault = "wrong position";
    } else if (!std::has_single_bit(sb.sectorsize) || sb.sectorsize < kMinSectorSize || sb.sectorsize > kMaxNodeSize) {
        // has_single_bit is false for zero too, so an accepted sector size can serve as a divisor.
        fault = "bad sector size";
    } else if (!std::has_single_bit(sb.nodesize) || sb.nodesize < sb.sectorsize || sb.nodesize > kMaxNodeSize) {
        fault = "bad node size";
    } else if (sb.total_bytes == 0 || sb.total_bytes > deviceSize()) {
        fault = "size beyond the device";
    } else if (sb.sys_chunk_array_size > BTRFS_SYSTEM_CHUNK_ARRAY_SIZE) {
        // The array is a fixed-size field of `_sb`; this limit keeps readSysChunkArray inside it.
        fault = "bad system chunk array size";
    } else if (sb.root_level >= BTRFS_MAX_LEVEL || sb.chunk_root_level >= BTRFS_MAX_LEVEL ||
               sb.log_root_level >= BTRFS_MAX_LEVEL) {
        fault = "bad tree level";
    }
    if (fault) {
        AB_LOG_ERR(kComponent, "invalid btrfs super block: %s", fault);
        return -1;
    }
    return 0;
}

// The first BTRFS_CSUM_SIZE bytes are the checksum field and stay out of the sum; a CRC32C fills
// only four of them. The all-ones start and the final inversion are done here because
// ext_crc32c_le does neither. `length` must be at least BTRFS_CSUM_SIZE, or the subtraction wraps.
bool Btrfs::checksumMatches(const uint8_t* block, uint32_t length) const
{
    const uint32_t crc = ~ext_crc32c_le(~0u, block + BTRFS_CSUM_SIZE, length - BTRFS_CSUM_SIZE);
    uint32_t stored = 0;
    std::memcpy(&stored, block, sizeof(stored));
    return crc == stored;
}

// Walks packed records of a key, a chunk and its extra stripes, adding a mapping for each. The
// records vary in length, so one bad record ends the walk: the start of the next cannot be known.
int Btrfs::readSysChunkArray()
{
    const uint8_t* array = _sb.sys_chunk_array;
    const uint64_t size = _sb.sys_chunk_array_size;
    uint64_t position = 0;
    while (position < size) {
        btrfs_key key;
        // sizeof(btrfs_chunk) includes one stripe; addMapping checks any others against the bytes
        // left.
        if (position + sizeof(key) + sizeof(btrfs_chunk) > size) {
            AB_LOG_ERR(kComponent, "failed to read sys chunk array");
            return -1;
        }
        std::memcpy(&key, array + position, sizeof(key));
        if (key.type != BTRFS_CHUNK_ITEM_KEY) {
            AB_LOG_ERR(kComponent, "failed to read sys chunk array");
            return -1;
        }
        const auto* chunk = reinterpret_cast<const btrfs_chunk*>(array + position + sizeof(key));
        if (addMapping(key.offset, *chunk, size - position - sizeof(key)) != 0) {
            return -1;
        }
        // addMapping has refused a zero stripe count, so the position moves on by at least a key
        // and a chunk. Two stripes add one btrfs_stripe to that.
        position += sizeof(key) + sizeof(btrfs_chunk) + (chunk->num_stripes - 1ULL) * sizeof(btrfs_stripe);
    }
    return 0;
}

// Adds the chunk only when all its stripes pass, so a failure leaves `_mappings` as it was.
// `chunk` must refer to the raw record and not to a copy, because the further stripes are read
// from the memory behind it.
int Btrfs::addMapping(uint64_t logical, const btrfs_chunk& chunk, uint64_t record_size)
{
    const uint64_t stripes_size = sizeof(btrfs_chunk) + (chunk.num_stripes - 1ULL) * sizeof(btrfs_stripe);
    // A zero stripe count makes `stripes_size` wrap, so it is tested first. The last test catches
    // a chunk whose end passes 64 bits.
    if (chunk.num_stripes == 0 || stripes_size > record_size || chunk.length == 0 || logical + chunk.length < logical) {
        AB_LOG_ERR(kComponent, "invalid chunk at logical %lu", logical);
        return -1;
    }
    const uint64_t profile = chunk.type & BTRFS_BLOCK_GROUP_PROFILE_MASK;
    // No profile bit means a single copy; DUP keeps two full copies on the same device. Other
    // profiles may spread data over stripes, which the linear mapping cannot follow.
    const uint16_t copies = profile == BTRFS_BLOCK_GROUP_DUP ? 2 : 1;
    if ((profile != 0 && profile != BTRFS_BLOCK_GROUP_DUP) || chunk.num_stripes != copies) {
        AB_LOG_ERR(kComponent, "unsupported btrfs volume: chunk at logical %lu has profile 0x%lx with %u stripes",
                   logical, profile, chunk.num_stripes);
        return -1;
    }
    address_mapping mapping;
    mapping.logical = logical;
    mapping.chunk = chunk;
    const auto* stripes = reinterpret_cast<const btrfs_stripe*>(&chunk.stripe);
    for (uint16_t i = 0; i < chunk.num_stripes; ++i) {
        const btrfs_stripe& stripe = stripes[i];
        // The second test makes the subtraction in the third one valid. On a device of 100 bytes,
        // offset 90 with length 20 is refused, since 20 exceeds 10.
        if (stripe.devid != _sb.dev_item.devid || stripe.offset > deviceSize() ||
            chunk.length > deviceSize() - stripe.offset) {
            AB_LOG_ERR(kComponent, "invalid chunk at logical %lu: stripe %u beyond the device", logical, i);
            return -1;
        }
        mapping.stripes.push_back(stripe);
    }
    _mappings.push_back(std::move(mapping));
    return 0;
}

// The whole range must lie in one chunk, because neighbours in logical space may be far apart on
// the device. For a chunk at 1000 of length 100, address 1090 with length 10 is found, with length
// 11 it gives null. The pointer refers into `_mappings` and is good only until that vector
// changes.
const address_mapping* Btrfs::findMapping(uint64_t logical, uint64_t length) const
{
    for (const address_mapping& mapping : _mappings) {
        if (logical >= mapping.logical && logical - mapping.logical < mapping.chunk.length) {
            return length <= mapping.chunk.length - (logical - mapping.logical) ? &mapping : nullptr;
        }
    }
    return nullptr;
}

int Btrfs::mapLogicalAddress(uint64_t logical, uint64_t& physical) const
{
    // Single and DUP chunks are the only ones accepted; both map linearly onto each stripe.
    const address_mapping* mapping = findMapping(logical, 1);
    if (!mapping) {
        return -1;
    }
    // With the chunk at 1000 and its first stripe at 5000, logical 1090 becomes 5090. The second
    // DUP copy is not consulted.
    physical = mapping->stripes.front().offset + (logical - mapping->logical);
    return 0;
}

// Asks for a mapping of a full node, not of one byte as mapLogicalAddress does, so the read cannot
// run past the chunk's stripe. The node's content counts only when 0 is returned.
int Btrfs::readNode(uint64_t logical, uint8_t level, BtrfsNode& node) const
{
    const address_mapping* mapping = findMapping(logical, _sb.nodesize);
    if (!mapping) {
        AB_LOG_ERR(kComponent, "corrupt tree node at %lu: not inside one chunk", logical);
        return -1;
    }
    const uint64_t physical = mapping->stripes.front().offset + (logical - mapping->logical);
    if (node.read(deviceDescriptor(), physical) != 0) {
        return -1;
    }
    return verifyNode(node, logical, level);
}

// Compares the node with what led to it: the address and level the parent or super block gave. A
// node that is intact but belongs elsewhere is refused this way.
int Btrfs::verifyNode(const BtrfsNode& node, uint64_t logical, uint8_t level) const
{
    const btrfs_header* header = node.getHeader();
    // With this flag, nodes carry the metadata UUID, while the visible file system id may differ
    // from it.
    const uint8_t* fsid =
        (_sb.incompat_flags & BTRFS_FEATURE_INCOMPAT_METADATA_UUID) != 0 ? _sb.metadata_uuid : _sb.fsid;
    const uint64_t entry_size = header->level == 0 ? sizeof(btrfs_item) : sizeof(btrfs_key_ptr);
    const char* fault = nullptr;
    if (_sb.csum_type == kCsumTypeCrc32c && !checksumMatches(node.data(), node.nodesize())) {
        fault = "checksum mismatch";
    } else if (header->bytenr != logical) {
        fault = "wrong address";
    } else if (std::memcmp(header->fsid, fsid, BTRFS_FSID_SIZE) != 0) {
        fault = "foreign file system";
    } else if (header->level != level) {
        fault = "wrong level";
    } else if (sizeof(btrfs_header) + header->nritems * entry_size > node.nodesize()) {
        // The product is taken in 64 bits, so a huge item count cannot wrap to a small size.
        fault = "too many items";
    } else if (header->level > 0 && header->nritems == 0) {
        fault = "empty inner node";
    }
    if (fault) {
        AB_LOG_ERR(kComponent, "corrupt tree node at %lu: %s", logical, fault);
        return -1;
    }
    return 0;
}

// Inner nodes are answered with 0 so that the walk descends through them; the callback sees leaves
// alone.
int Btrfs::readTree(const btrfs_root_item& root_item, LeafCb cb)
{
    return walkTree(root_item.bytenr, root_item.level,
                    [&cb](const BtrfsNode& node) { return node.isLeaf() ? cb(node) : 0; });
}

// Starts from a root address with an unlimited key range. A visitor that stops the walk with a
// positive value still yields 0; only negative results become -1.
int Btrfs::walkTree(uint64_t logical, uint8_t level, const LeafCb& visit)
{
    uint64_t physical = 0;
    if (mapLogicalAddress(logical, physical) != 0) {
        AB_LOG_ERR(kComponent, "failed to map logical %lu", logical);
        return -1;
    }
    BtrfsNode root(_sb.nodesize);
    // Children are read one level lower each time, so bounding the root's level bounds the
    // recursion.
    if (level >= BTRFS_MAX_LEVEL || readNode(logical, level, root) != 0) {
        AB_LOG_ERR(kComponent, "failed to read extent tree");
        return -1;
    }
    return readTreeNode(root, KeyRange{}, visit) < 0 ? -1 : 0;
}

// Visits a node before its children, and only after its keys have been checked. Returns 0 when the
// subtree is done, otherwise the first nonzero result, which is passed up unchanged through the
// levels.
int Btrfs::readTreeNode(const BtrfsNode& node, const KeyRange& range, const LeafCb& visit)
{
    if (checkNodeKeys(node, range) != 0) {
        AB_LOG_ERR(kComponent, "corrupt tree node at %lu: keys out of order", node.getHeader()->bytenr);
        return -1;
    }
    const int visited = visit(node);
    if (visited != 0 || node.isLeaf()) {
        return visited;
    }
    const int count = static_cast<int>(node.size());
    // One buffer per level serves all siblings in turn, so a visitor must not keep pointers into a
    // node after it returns.
    BtrfsNode child(_sb.nodesize);
    for (int i = 0; i < count; ++i) {
        // checkNodeKeys has refused the node if an entry came back null.
        const btrfs_key_ptr* ptr = node.itemAt<btrfs_key_ptr>(i);
        KeyRange child_range = range;
        // A child runs from its own key up to the next pointer's key, and the last one keeps the
        // parent's bound. Pointers 10, 20 and 30 in a node bounded by 40 give [10,20), [20,30) and
        // [30,40).
        child_range.low = ptr->key;
        if (i + 1 < count) {
            child_range.bounded = true;
            child_range.high = node.itemAt<btrfs_key_ptr>(i + 1)->key;
        }
        uint64_t physical = 0;
        if (mapLogicalAddress(ptr->blockptr, physical) != 0) {
            AB_LOG_ERR(kComponent, "failed to map key ptr logical address(%lu)", ptr->blockptr);
            return -1;
        }
        if (readNode(ptr->blockptr, node.getHeader()->level - 1, child) != 0) {
            AB_LOG_ERR(kComponent, "failed to read tree node for blockptr: %lu", physical);
            return -1;
        }
        const int result = readTreeNode(child, child_range, visit);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// Keys must rise strictly, so duplicates fail as well as wrong order. An empty leaf passes.
int Btrfs::checkNodeKeys(const BtrfsNode& node, const KeyRange& range) const
{
    const btrfs_key* previous = nullptr;
    const int count = static_cast<int>(node.size());
    for (int i = 0; i < count; ++i) {
        const btrfs_key* key = nullptr;
        if (node.isLeaf()) {
            const btrfs_item* item = node.itemAt<btrfs_item>(i);
            key = item ? &item->key : nullptr;
        } else {
            const btrfs_key_ptr* ptr = node.itemAt<btrfs_key_ptr>(i);
            key = ptr ? &ptr->key : nullptr;
        }
        if (!key || !range.contains(*key) || (previous && compareKeys(*previous, *key) >= 0)) {
            return -1;
        }
        previous = key;
    }
    return 0;
}

// `pair` is key type, then object id. The key offset is not compared, so the first match in key
// order wins. -1 covers both no match and an unreadable record, and `root_item` is untouched then.
int Btrfs::findTreeRootItemOnLeaf(const BtrfsNode& node, KeyPair pair, btrfs_root_item& root_item)
{
    const int count = static_cast<int>(node.size());
    for (int i = 0; i < count; ++i) {
        const btrfs_item* item = node.itemAt<btrfs_item>(i);
        if (!item) {
            return -1;
        }
        if (item->key.type != pair.first || item->key.object_id != pair.second) {
            continue;
        }
        const auto* record = node.itemDataAt<btrfs_root_item>(i);
        if (!record) {
            return -1;
        }
        // Root records of old file systems stop after `level`; the rest reads as zero.
        root_item = btrfs_root_item{};
        std::memcpy(&root_item, record, std::min<uint64_t>(item->size, sizeof(root_item)));
        return 0;
    }
    return -1;
}

int Btrfs::findTreeRootItem(const BtrfsNode& node, KeyPair pair, btrfs_root_item& root_item)
{
    bool found = false;
    const int result = readTreeNode(node, KeyRange{}, [&](const BtrfsNode& visited) {
        if (!visited.isLeaf()) {
            return 0;
        }
        found = findTreeRootItemOnLeaf(visited, pair, root_item) == 0;
        // 1 ends the walk at the first match; `found` later tells that apart from a walk that ran
        // to its end.
        return found ? 1 : 0;
    });
    return result >= 0 && found ? 0 : -1;
}

// Reads the root node from the device on each call, so the super block and mappings must be
// loaded.
int Btrfs::findRootItem(KeyPair pair, btrfs_root_item& root_item)
{
    BtrfsNode root(_sb.nodesize);
    if (readNode(_sb.root, _sb.root_level, root) != 0) {
        AB_LOG_ERR(kComponent, "failed to read root tree");
        return -1;
    }
    return findTreeRootItem(root, pair, root_item);
}

void Btrfs::dumpSuper() const
{
    dumpClass(&_sb);
}

void Btrfs::dumpMappings() const
{
    for (const address_mapping& mapping : _mappings) {
        AB_LOG_DEBUG(kComponent, "logical: %lu", mapping.logical);
        dumpClass(&mapping.chunk);
        for (const btrfs_stripe& stripe : mapping.stripes) {
            dumpClass(&stripe);
        }
    }
}

// Writes the raw bitmap bytes with no header, replacing an existing file. An empty bitmap gives an
// empty file and success.
int Btrfs::dumpToFile(const std::string& file_path) const
{
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(file_path.c_str(), "wbe"));
    if (!file) {
        return -1;
    }
    return std::fwrite(_bitmap.data(), 1, _bitmap.size(), file.get()) == _bitmap.size() ? 0 : -1;
}

} // namespace agentbackuputils
