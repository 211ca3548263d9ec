/*
 * Loads the block allocation state of an ext2/3/4 file system straight from its device and answers
 * which blocks are in use. The init method drives everything: it decodes the super block, derives
 * the geometry, checks it, loads the group descriptors, refuses an unreplayed journal, and then
 * builds one in-memory bitmap. While it is being built the bitmap is indexed by cluster, relative
 * to the first data block; a last step turns it into one bit per absolute block number. The
 * getters depend on the super block, geometry and descriptor table that init leaves in the
 * members, so they are meaningful only after it succeeds.
 */
#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "bit-range.h"
#include "ext-format.h"

#include <agent-backup-utils/platform/linux/fs/crc16.h>
#include <agent-backup-utils/platform/linux/fs/crc32.h>
#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace agentbackuputils {

using ext::div_ceil;

namespace {

constexpr const char* kComponent = "default_component";

// Whether a is b, b², b³ and so on.
bool testRoot(uint64_t a, uint64_t b)
{
    // Divides a by b until it equals b or stops being divisible: 27 with b = 3 goes 27, 9, 3 and
    // succeeds, while 15 goes 15, 5 and fails. Since a = 1 is below b, it gives false. The root
    // must be at least 2, because dividing by 1 would never shrink a.
    while (true) {
        if (a < b) {
            return false;
        }
        if (a == b) {
            return true;
        }
        if (a % b != 0) {
            return false;
        }
        a /= b;
    }
}

// Either feature means that each descriptor carries a checksum. The same answer decides whether
// readBlockBitmap acts on the uninitialised flag of a group.
bool isGroupChecksumEnabled(const ext4_super_block& super)
{
    return (super.s_feature_ro_compat & (ext::kRoCompatGdtCsum | ext::kRoCompatMetadataCsum)) != 0;
}

// A descriptor field kept as a low and a high half, joined into one value twice as wide.
template <typename Half>
auto joinHalves(const ext4_group_desc& desc, Half ext4_group_desc::*low, Half ext4_group_desc::*high)
{
    using Whole = std::conditional_t<sizeof(Half) == 4, uint64_t, uint32_t>;
    // The high half is widened before the shift, as shifting it in its own width would lose its
    // bits. Two 16-bit halves, low 0x5678 and high 0x1234, give 0x12345678.
    return static_cast<Whole>(desc.*low | static_cast<Whole>(desc.*high) << (8 * sizeof(Half)));
}

// Bits count from the least significant end of each byte, so bit 10 is bit 2 of byte 1. A position
// past the end of the vector reads as clear instead of touching memory outside it.
bool isBitSet(const std::vector<uint8_t>& bitmap, uint64_t bit)
{
    return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1) != 0;
}

std::string formatUuid(const std::array<uint8_t, 16>& uuid)
{
    std::string text;
    for (size_t i = 0; i < uuid.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", uuid[i]);
        text += hex;
        // Hyphens after bytes 3, 5, 7 and 9 give the usual 8-4-4-4-12 grouping of hex digits.
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text += '-';
        }
    }
    return text;
}

void logSummaryRow(const char* label, const std::string& value)
{
    AB_LOG_DEBUG(kComponent, "%-26s%s", label, value.c_str());
}

void logSummaryRow(const char* label, uint64_t value)
{
    logSummaryRow(label, std::to_string(value));
}

} // namespace

ExtFileSystem::~ExtFileSystem()
{
    destroy();
}

// Each step runs only if its own check reports something to release, so init can call this before
// opening a device and again after a failure. The descriptor table and bitmap are not touched
// here; init clears them itself when loading fails.
bool ExtFileSystem::destroy()
{
    bool result = false;
    if (isDeviceOpen()) {
        result = closeDevice() == 0;
    }
    if (ownsMount()) {
        result = releaseOwnMount() == 0;
    }
    return result;
}

bool ExtFileSystem::init(const std::string& path, int flags)
{
    destroy();
    // The path is emptied first and stored again only at the very end, so a non-empty value means
    // that the last init ran to completion.
    _bdev.clear();
    if (const int opened = openDevice(path, flags); opened != 0) {
        AB_LOG_ERR(kComponent, "open fail: %s", std::strerror(-opened));
        return false;
    }
    // The order matters, and the chain stops at the first failure. Geometry comes from the super
    // block, validation needs the geometry, the descriptor table is sized from validated counts,
    // and the bitmap is located through the descriptors. Uninitialised groups are filled in last,
    // since they rely on the zero bits that the read left for them.
    if (!readSuperBlock() || !setGeometry() || !validate() || !readGroupDescriptors() || !isJournalReplayed() ||
        !readBlockBitmap() || !setUninitBlockBitmap()) {
        // A bitmap that was not read whole must not be used.
        m_group_desc.clear();
        m_block_bitmap.clear();
        destroy();
        return false;
    }
    // Must run once and after all marking: the earlier steps address bits by relative cluster, and
    // a second pass would expand or shift the bits again.
    normalizeBlockBitmap();
    _bdev = path;
    return true;
}

bool ExtFileSystem::readSuperBlock()
{
    uint8_t raw[ext::kSuperBlockSize];
    // The real block size is not known yet. Using the super block's own byte offset as a
    // provisional block size makes the super block number 1, so readRaw lands on the right byte.
    // The setGeometry method replaces this value.
    m_block_size = ext::kSuperBlockOffset;
    if (const int read = readRaw(ext::kSuperBlockOffset / m_block_size, sizeof(raw), raw); read != 0) {
        AB_LOG_ERR(kComponent, "read super block fail: %s", std::strerror(-read));
        return false;
    }
    m_super = ext::decodeSuperBlock(raw);
    // Only this feature gives the super block a checksum, so without it the first proof that this
    // is an ext file system is the magic number tested in validate.
    if ((m_super.s_feature_ro_compat & ext::kRoCompatMetadataCsum) != 0) {
        if (m_super.s_checksum_type != ext::kChecksumTypeCrc32c) {
            AB_LOG_ERR(kComponent, "unknown checksum type: %hu", static_cast<unsigned short>(m_super.s_checksum_type));
            return false;
        }
        if (!verifySuperBlockChecksum()) {
            AB_LOG_ERR(kComponent, "invalid checksum");
            return false;
        }
    }
    return true;
}

// Runs before the magic number has been checked, so the fields may hold anything. Each value used
// below as a shift or a divisor is therefore bounded here first.
bool ExtFileSystem::setGeometry()
{
    if (m_super.s_log_block_size > ext::kMaxLogBlockSize) {
        AB_LOG_ERR(kComponent, "block size too large: %u", m_super.s_log_block_size);
        return false;
    }
    // A stored value of 2 gives 4096-byte blocks. The limit above keeps the shift in range.
    m_block_size = 1024ULL << m_super.s_log_block_size;

    const uint32_t descriptor_size = getGroupDescriptorSize();
    // Zero can come only from the on-disk size field of a 64-bit file system, and it would divide
    // by zero just below. Sizes that are merely too small are left to validate.
    if (descriptor_size == 0) {
        AB_LOG_ERR(kComponent, "descriptor size too small: %lu", static_cast<uint64_t>(descriptor_size));
        return false;
    }
    // With 4096-byte blocks this is 128 descriptors of 32 bytes or 64 of 64 bytes. The quotient is
    // zero when a descriptor is larger than a block, and it is a divisor from here on.
    m_descriptor_per_block = static_cast<uint32_t>(m_block_size / descriptor_size);
    if (m_descriptor_per_block == 0) {
        AB_LOG_ERR(kComponent, "descriptor size too large");
        return false;
    }
    // The product is widened to 64 bits before multiplying. For example, 8192 inodes of 256 bytes
    // take 512 blocks of 4096 bytes.
    m_itable_block_per_group = static_cast<uint32_t>(
        div_ceil(static_cast<uint64_t>(m_super.s_inodes_per_group) * getInodeSize(), m_block_size));

    // The shift below needs a cluster no smaller than a block and of sane size.
    if (m_super.s_log_cluster_size < m_super.s_log_block_size || m_super.s_log_cluster_size > ext::kMaxLogClusterSize) {
        AB_LOG_ERR(kComponent, "invalid cluster size: %u", m_super.s_log_cluster_size);
        return false;
    }
    // Both sizes are stored as powers of two over the same 1 KiB base, so their difference is the
    // ratio: 64 KiB clusters (6) on 4 KiB blocks (2) give 1 << 4 = 16 blocks per cluster. Without
    // bigalloc it is 1.
    m_cluster_block_ratio = 1ULL << (m_super.s_log_cluster_size - m_super.s_log_block_size);

    if (m_super.s_blocks_per_group == 0 ||
        m_super.s_blocks_per_group > ext::kMaxBlocksPerGroupUnit * m_cluster_block_ratio) {
        AB_LOG_ERR(kComponent, "invalid block per group");
        return false;
    }
    const uint64_t total = getTotalBlockCount();
    const uint64_t first = m_super.s_first_data_block;
    // The comparison avoids unsigned wrap-around when the first data block lies past the end; zero
    // groups result and validate then rejects the layout. A trailing partial group counts as a
    // group: 100000 blocks at 32768 per group, starting from 0, make 4.
    m_group_count = total > first ? div_ceil(total - first, m_super.s_blocks_per_group) : 0;
    m_descriptor_used_block_count = div_ceil(m_group_count, m_descriptor_per_block);

    // A seed stored in the super block takes precedence, which lets the UUID change without
    // rewriting all metadata checksums. Otherwise the seed is the CRC32C of the UUID.
    if ((m_super.s_feature_incompat & ext::kIncompatCsumSeed) != 0) {
        m_csum_seed = m_super.s_checksum_seed;
    } else if ((m_super.s_feature_ro_compat & ext::kRoCompatMetadataCsum) != 0 ||
               (m_super.s_feature_incompat & ext::kIncompatEaInode) != 0) {
        m_csum_seed = ext_crc32c_le(0xFFFFFFFF, m_super.s_uuid.data(), m_super.s_uuid.size());
    }
    return true;
}

// Checks the decoded super block against the geometry derived from it and changes nothing. Later
// code relies on these relations without testing them again.
bool ExtFileSystem::validate() const
{
    if (m_super.s_magic != ext::kSuperMagic) {
        AB_LOG_ERR(kComponent, "invalid magic number: %hX", m_super.s_magic);
        return false;
    }
    if (m_super.s_rev_level >= 2) {
        AB_LOG_ERR(kComponent, "invalid revision level: %u", m_super.s_rev_level);
        return false;
    }
    if (m_cluster_block_ratio != 1 && (m_super.s_feature_ro_compat & ext::kRoCompatBigalloc) == 0) {
        AB_LOG_ERR(kComponent, "cluster size should equal to block size without big alloc feature");
        return false;
    }
    // The wider entry is needed for the high halves of the block numbers. The setGeometry method
    // has ruled out only zero.
    if (is64BitFeatured() && getGroupDescriptorSize() < ext::kDescriptorSize64) {
        AB_LOG_ERR(kComponent, "descriptor size too small: %lu", static_cast<uint64_t>(getGroupDescriptorSize()));
        return false;
    }
    if ((m_super.s_feature_incompat & ext::kIncompatJournalDev) != 0) {
        AB_LOG_ERR(kComponent, "journal device not supported");
        return false;
    }
    // Unlike the journal device case above, this feature does not stop the load.
    if ((m_super.s_feature_incompat & ext::kIncompatMmp) != 0) {
        AB_LOG_INFO(kComponent, "multiple mount protection feature ignored");
    }
    const uint64_t total = getTotalBlockCount();
    // Once this holds, total minus first data block is at least 1, so the subtractions in
    // getBlockCount and normalizeBlockBitmap cannot wrap.
    if (m_super.s_first_data_block >= total) {
        AB_LOG_ERR(kComponent, "first data block out of blocks");
        return false;
    }
    // Ties the two units together: 32768 clusters of 16 blocks require exactly 524288 blocks per
    // group. The bitmap has one bit per cluster but groups are placed by block count, so a
    // mismatch would attach bits to the wrong blocks.
    if (m_super.s_blocks_per_group != static_cast<uint64_t>(m_super.s_clusters_per_group) * m_cluster_block_ratio) {
        AB_LOG_ERR(kComponent, "invalid block/cluster per group: block=%u, cluster=%u", m_super.s_blocks_per_group,
                   m_super.s_clusters_per_group);
        return false;
    }
    if (m_super.s_inodes_per_group == 0) {
        AB_LOG_ERR(kComponent, "no inode");
        return false;
    }
    const uint32_t inode_size = getInodeSize();
    // Has to come before the next check, which divides by the inode size.
    if (inode_size < ext::kGoodOldInodeSize || inode_size > m_block_size || !std::has_single_bit(inode_size)) {
        AB_LOG_ERR(kComponent, "invalid inode size: %u", inode_size);
        return false;
    }
    // The limit is 65536 less the number of inodes in one block: with 4096-byte blocks and
    // 256-byte inodes, 65536 - 16 = 65520 blocks.
    if (m_itable_block_per_group > 65536U - static_cast<uint32_t>(m_block_size / inode_size)) {
        AB_LOG_ERR(kComponent, "itable too large: %u", m_itable_block_per_group);
        return false;
    }
    if (m_group_count * m_super.s_inodes_per_group != m_super.s_inodes_count) {
        AB_LOG_ERR(kComponent,
                   "#group * #inode/group does not match to total #inode\n: #group=%lu, #inode/group=%u, total "
                   "#inode=%u",
                   m_group_count, m_super.s_inodes_per_group, m_super.s_inodes_count);
        return false;
    }
    // Group numbers are narrowed to 32 bits for the descriptor checksum and for log messages, so a
    // larger count would make different groups look the same.
    if (m_group_count > std::numeric_limits<uint32_t>::max()) {
        AB_LOG_ERR(kComponent, "too many groups: %lu", m_group_count);
        return false;
    }
    // Everything sized or placed by the block count must lie on the device.
    if (total > deviceSize() / m_block_size) {
        AB_LOG_ERR(kComponent, "block count beyond end of device: %lu", total);
        return false;
    }
    return true;
}

// The start is given in blocks but the size in bytes, so part of a block can be read, as the super
// block, journal header and bitmap reads do. Zero means success; callers negate other results to
// get an errno.
int ExtFileSystem::readRaw(uint64_t block, size_t size, void* buf) const
{
    // Rejects a block number whose byte offset would wrap around and read from an unrelated place.
    if (block > std::numeric_limits<uint64_t>::max() / m_block_size) {
        return -EINVAL;
    }
    return readDevice(block * m_block_size, buf, size);
}

int ExtFileSystem::readBlock(uint64_t block, uint64_t count, void* buf) const
{
    return count <= std::numeric_limits<size_t>::max() / m_block_size ? readRaw(block, count * m_block_size, buf)
                                                                      : -EINVAL;
}

// Maps a block of the descriptor table to its place on the device. In the classic layout the table
// follows the super block of group 0 without gaps. With meta block groups, blocks from
// s_first_meta_bg on sit in the first group they describe: at 128 descriptors per block, table
// block 3 is in group 384, after the super block copy if that group has one.
uint64_t ExtFileSystem::getGroupDescriptorLocation(uint64_t descriptor_block) const
{
    if (!isMetaGroupFeatured() || descriptor_block < m_super.s_first_meta_bg) {
        return getGroupLocation(0) + descriptor_block + 1;
    }
    const uint64_t group = descriptor_block * m_descriptor_per_block;
    return getGroupLocation(group) + (isGroupHasSuperBlock(group) ? 1 : 0);
}

bool ExtFileSystem::readGroupDescriptors()
{
    // Sized in whole blocks, so the tail may hold entries beyond the last group; lookups compare
    // with m_group_count as well as with the buffer size.
    m_group_desc.assign(m_descriptor_used_block_count * m_block_size, 0);
    // The leading part of the table is contiguous and is fetched in one read; the scattered
    // remainder needs one read per block. With s_first_meta_bg = 0 the first part is empty and the
    // loop fetches everything.
    const uint64_t first_run = isMetaGroupFeatured()
                                   ? std::min<uint64_t>(m_super.s_first_meta_bg, m_descriptor_used_block_count)
                                   : m_descriptor_used_block_count;
    int read = first_run == 0 ? 0 : readBlock(getGroupDescriptorLocation(0), first_run, m_group_desc.data());
    for (uint64_t i = first_run; read == 0 && i < m_descriptor_used_block_count; ++i) {
        read = readBlock(getGroupDescriptorLocation(i), 1, m_group_desc.data() + i * m_block_size);
    }
    if (read != 0) {
        AB_LOG_ERR(kComponent, "read descriptor fail: %s", std::strerror(-read));
    }
    return read == 0;
}

// Decides from the super block flag and, for an internal journal, from the journal's own header.
// Whatever cannot be read or recognised counts as not replayed, so init fails instead of yielding
// a bitmap that may lack allocations.
bool ExtFileSystem::isJournalReplayed() const
{
    // Changes that sit only in the journal are missing from the bitmaps, and a replay in memory
    // that was wrong in any detail would drop blocks silently: refuse, the caller reads every block.
    if ((m_super.s_feature_incompat & ext::kIncompatRecover) != 0) {
        AB_LOG_ERR(kComponent, "journal needs recovery: the block bitmaps are not complete until it is replayed");
        return false;
    }
    // An external journal's state is in the flag above alone.
    if ((m_super.s_feature_compat & ext::kCompatHasJournal) == 0 || m_super.s_journal_inum == 0) {
        return true;
    }
    // The journal's own super block is at the start of the first block of the journal inode. An
    // empty list leaves nothing to check and is treated as a read failure.
    const std::vector<uint64_t> blocks = getInodeBlockNumbers(m_super.s_journal_inum);
    uint8_t header[ext::kJournalHeaderSize];
    if (blocks.empty() || readRaw(blocks.front(), sizeof(header), header) != 0) {
        AB_LOG_ERR(kComponent, "journal super block unreadable");
        return false;
    }
    // Journal fields are big-endian, unlike the rest of ext metadata, hence the separate accessor.
    const uint32_t block_type = ext::beField32(header, ext::kJournalBlockType);
    if (ext::beField32(header, 0) != ext::kJournalMagic ||
        (block_type != ext::kJournalSuperV1 && block_type != ext::kJournalSuperV2)) {
        AB_LOG_ERR(kComponent, "journal super block not found in block %lu", blocks.front());
        return false;
    }
    // A start of zero is how the journal marks itself empty; another value is where the log to
    // replay begins.
    if (ext::beField32(header, ext::kJournalStart) != 0) {
        AB_LOG_ERR(kComponent, "journal holds transactions not yet replayed: the block bitmaps are not complete");
        return false;
    }
    return true;
}

// Lays the on-disk bitmaps of the groups end to end, so cluster c of group g is bit g *
// clusters_per_group + c. Any failure leaves a partly filled buffer behind, which init then
// discards.
bool ExtFileSystem::readBlockBitmap()
{
    const uint32_t clusters_per_group = m_super.s_clusters_per_group;
    const uint32_t bytes_per_group = clusters_per_group / 8;
    // A group's bits must fill whole bytes of one block, or the groups would not line up.
    if (bytes_per_group > m_block_size || bytes_per_group == 0 || clusters_per_group % 8 != 0) {
        AB_LOG_ERR(kComponent, "invalid block bitmap size: %u", bytes_per_group);
        return false;
    }
    const uint64_t total = getTotalBlockCount();
    const bool checksums = isGroupChecksumEnabled(m_super);
    m_block_bitmap.assign(m_group_count * bytes_per_group, 0);
    for (uint64_t group = 0; group < m_group_count; ++group) {
        // Any descriptor that fails its checksum may point anywhere: trust none of the table.
        if (checksums && !verifyDescriptorChecksum(group)) {
            AB_LOG_ERR(kComponent, "descriptor corrupt: group %u", static_cast<uint32_t>(group));
            return false;
        }
        // Such a group has no valid bitmap on disk. Its bits stay zero from the assign above until
        // setUninitBlockBitmap marks its metadata. Without descriptor checksums the flag is not
        // relied on and the bitmap is read as usual.
        if (checksums && isGroupFlagSet(group, kBlockUninit)) {
            continue;
        }
        const uint64_t location = getBlockBitmapLocation(group);
        if (location == 0) {
            AB_LOG_ERR(kComponent, "block bitmap at block 0: group %u", static_cast<uint32_t>(group));
            return false;
        }
        if (location >= total) {
            AB_LOG_ERR(kComponent, "block bitmap out of blocks: group %u", static_cast<uint32_t>(group));
            return false;
        }
        if (const int read = readRaw(location, bytes_per_group, m_block_bitmap.data() + group * bytes_per_group);
            read != 0) {
            AB_LOG_ERR(kComponent, "read block bitmap fail: %s", std::strerror(-read));
            return false;
        }
    }
    // Sets the final length of one bit per block. For 100000 blocks, 4 groups of 4096 bytes shrink
    // from 16384 to 12500 bytes, dropping the padding of the last group. With bigalloc the cluster
    // bits usually need less room, and the vector grows with zeros instead.
    m_block_bitmap.resize(div_ceil(total, 8), 0);
    return true;
}

// Takes absolute block numbers and marks each cluster the range touches, even partly. It is valid
// only before normalizeBlockBitmap changes what the bits mean. A range starting before the first
// data block is ignored as a whole.
bool ExtFileSystem::setBlockBitmap(uint64_t offset, uint64_t length, bool set)
{
    const uint64_t first_data_block = m_super.s_first_data_block;
    if (length == 0 || offset < first_data_block) {
        return true;
    }
    const uint64_t relative = offset - first_data_block;
    // The end saturates instead of wrapping, since a location taken from a descriptor can be
    // arbitrarily large.
    const uint64_t last = length - 1 > std::numeric_limits<uint64_t>::max() - relative
                              ? std::numeric_limits<uint64_t>::max()
                              : relative + length - 1;
    // With 16 blocks per cluster and first data block 0, blocks 30 to 34 fall in clusters 1 and 2,
    // so two bits are set.
    const uint64_t first_cluster = relative / m_cluster_block_ratio;
    setBitRange(m_block_bitmap, first_cluster, last / m_cluster_block_ratio - first_cluster + 1, set);
    return true;
}

// Rebuilds what the bitmap of an uninitialised group would contain: only the file system's own
// metadata is in use there. Locations are absolute, so a bitmap or inode table placed in another
// group is marked where it really lies, and marking a block twice does no harm.
bool ExtFileSystem::setUninitBlockBitmap()
{
    // In this layout block 0 precedes the super block and shares the first cluster with it, so
    // that cluster is in use whatever the state of group 0.
    if (m_block_size == 1024 && m_cluster_block_ratio > 1) {
        setBlockBitmap(0, 1, true);
    }
    for (uint64_t group = 0; group < m_group_count; ++group) {
        if (!isGroupFlagSet(group, kBlockUninit)) {
            continue;
        }
        if (isGroupHasSuperBlock(group)) {
            setBlockBitmap(getGroupLocation(group), 1, true);
        }
        uint64_t location = 0;
        uint64_t used_blocks = 0;
        uint64_t reserved_blocks = 0;
        // Blocks reserved for growth of the descriptor table directly follow it and count as used
        // too, so both are marked as one range.
        if (getDescriptorLocationOnGroup(group, location, used_blocks, reserved_blocks)) {
            setBlockBitmap(location, used_blocks + reserved_blocks, true);
        }
        // A location of 0 means the descriptor names no block, so there is nothing to mark; the
        // same applies to the two lookups below.
        if (const uint64_t block_bitmap = getBlockBitmapLocation(group); block_bitmap != 0) {
            setBlockBitmap(block_bitmap, 1, true);
        }
        if (const uint64_t inode_bitmap = getInodeBitmapLocation(group); inode_bitmap != 0) {
            setBlockBitmap(inode_bitmap, 1, true);
        }
        if (const uint64_t inode_table = getInodeTableLocation(group); inode_table != 0) {
            setBlockBitmap(inode_table, m_itable_block_per_group, true);
        }
    }
    return true;
}

// Converts relative cluster bits into absolute block bits, so that bit n afterwards stands for
// block n, as isBlockUsed expects. Expansion to blocks comes first, because the shift below is one
// block, not one cluster.
void ExtFileSystem::normalizeBlockBitmap()
{
    const uint64_t total = getTotalBlockCount();
    const uint64_t first_data_block = m_super.s_first_data_block;
    if (m_cluster_block_ratio > 1) {
        std::vector<uint8_t> blocks(div_ceil(total, 8), 0);
        const uint64_t clusters = div_ceil(total - first_data_block, m_cluster_block_ratio);
        for (uint64_t cluster = 0; cluster < clusters; ++cluster) {
            if (isBitSet(m_block_bitmap, cluster)) {
                // At 16 blocks per cluster, cluster 2 sets bits 32 to 47. A separate vector is
                // needed because writing in place would overwrite cluster bits not yet read.
                setBitRange(blocks, cluster * m_cluster_block_ratio, m_cluster_block_ratio, true);
            }
        }
        m_block_bitmap.swap(blocks);
    }
    if (first_data_block != 0) {
        // Bit i stood for block i + 1; block 0, the boot block, counts as used.
        uint8_t carry = 1;
        // Moves the whole bitmap up by one bit, passing the top bit of each byte to the next.
        // Bytes 0x80 0x01 (bits 7 and 8) become 0x01 0x03: bits 8 and 9, plus bit 0 from the
        // initial carry. The length already counts block 0, so no valid bit falls off the end.
        for (uint8_t& byte : m_block_bitmap) {
            const uint8_t top = byte >> 7;
            byte = static_cast<uint8_t>((byte << 1) | carry);
            carry = top;
        }
    }
}

void ExtFileSystem::printDebug()
{
    logSummaryRow("Filesystem UUID:", formatUuid(m_super.s_uuid));
    char magic[16];
    std::snprintf(magic, sizeof(magic), "0x%X", static_cast<unsigned>(m_super.s_magic));
    logSummaryRow("Filesystem magic number:", magic);
    logSummaryRow("Filesystem revision #:", m_super.s_rev_level);
    logSummaryRow("Reserved GDT blocks:", m_super.s_reserved_gdt_blocks);
    logSummaryRow("Inode count:", m_super.s_inodes_count);
    logSummaryRow("Block count:", getTotalBlockCount());
    logSummaryRow("Free blocks:", getTotalFreeBlockCount());
    logSummaryRow("Free inodes:", m_super.s_free_inodes_count);
    logSummaryRow("First block:", m_super.s_first_data_block);
    logSummaryRow("Block size:", m_block_size);
    logSummaryRow("Cluster size:", m_block_size * m_cluster_block_ratio);
    // The cap keeps the shift in range even if the stored size was never validated.
    logSummaryRow("Fragment size:", 1024ULL << std::min(m_super.s_log_cluster_size, ext::kMaxLogClusterSize));
    logSummaryRow("Blocks per group:", m_super.s_blocks_per_group);
    logSummaryRow("Fragments per group:", m_super.s_clusters_per_group);
    logSummaryRow("Inodes per group:", m_super.s_inodes_per_group);
    logSummaryRow("Reserved block count:", getReservedBlockCount());
    logSummaryRow("Inode blocks per group:", m_itable_block_per_group);
    logSummaryRow("Group #:", m_group_count);
    // Revision 0 has a fixed inode size, so the row is of interest only for revision 1.
    if (m_super.s_rev_level == 1) {
        logSummaryRow("Inode size:", getInodeSize());
    }
}

uint64_t ExtFileSystem::getBlockSize() const
{
    return m_block_size;
}

// The high half counts only with the 64-bit feature; otherwise that field has no defined meaning
// and is left out. The free and reserved counts follow the same rule.
uint64_t ExtFileSystem::getTotalBlockCount() const
{
    return m_super.s_blocks_count_lo + (is64BitFeatured() ? static_cast<uint64_t>(m_super.s_blocks_count_hi) << 32 : 0);
}

// Hands out a reference to the member, so a later init changes what the caller sees, and the
// reference must not outlive this object.
const std::vector<uint8_t>& ExtFileSystem::getBlockBitmap() const
{
    return m_block_bitmap;
}

bool ExtFileSystem::is64BitFeatured() const
{
    return (m_super.s_feature_incompat & ext::kIncompat64Bit) != 0;
}

bool ExtFileSystem::isMetaGroupFeatured() const
{
    return (m_super.s_feature_incompat & ext::kIncompatMetaBg) != 0;
}

// A block past the end of the bitmap is reported as unused, so callers should stay below
// getTotalBlockCount.
bool ExtFileSystem::isBlockUsed(uint64_t block) const
{
    return isBitSet(m_block_bitmap, block);
}

bool ExtFileSystem::isGroupFlagSet(uint64_t group_no, uint32_t flag) const
{
    return (getGroupDescriptor(group_no).bg_flags & flag) != 0;
}

bool ExtFileSystem::isGroupHasFlag(uint32_t group_no, uint32_t flag) const
{
    return isGroupFlagSet(group_no, flag);
}

// Group 0 holds the primary copy. With sparse_super2 only the two listed groups have a backup;
// without either sparse feature each group has one; with sparse_super the backups are in group 1
// and the powers of 3, 5 and 7, so 49 has one and 15 does not.
bool ExtFileSystem::isGroupHasSuperBlock(uint64_t group) const
{
    if (group == 0) {
        return true;
    }
    if ((m_super.s_feature_compat & ext::kCompatSparseSuper2) != 0) {
        return group == m_super.s_backup_bgs[0] || group == m_super.s_backup_bgs[1];
    }
    if ((m_super.s_feature_ro_compat & ext::kRoCompatSparseSuper) == 0 || group == 1) {
        return true;
    }
    // Powers of odd numbers are odd, so the parity test discards half the groups before any
    // division.
    return (group & 1) != 0 && (testRoot(group, 3) || testRoot(group, 5) || testRoot(group, 7));
}

bool ExtFileSystem::isGroupHasDescriptor(uint64_t group_no) const
{
    uint64_t location = 0;
    uint64_t used_blocks = 0;
    uint64_t reserved_blocks = 0;
    return getDescriptorLocationOnGroup(group_no, location, used_blocks, reserved_blocks);
}

// Covers the raw bytes up to the checksum field and starts from all ones, not from m_csum_seed,
// which is not derived until setGeometry.
bool ExtFileSystem::verifySuperBlockChecksum() const
{
    return ext_crc32c_le(0xFFFFFFFF, m_super.raw.data(), ext::kSuperChecksumOffset) == m_super.s_checksum;
}

// Supports both checksum schemes, with metadata_csum taking precedence over the older CRC16. An
// entry that is not wholly inside the loaded table counts as failed.
bool ExtFileSystem::verifyDescriptorChecksum(uint64_t group_no) const
{
    const uint32_t size = getGroupDescriptorSize();
    if (group_no >= m_group_count || size < ext::kMinDescriptorSize || (group_no + 1) * size > m_group_desc.size()) {
        return false;
    }
    const uint8_t* entry = m_group_desc.data() + group_no * size;
    const uint16_t stored = ext::leField<uint16_t>(entry, ext::kDescriptorChecksumOffset);
    // The group number is hashed in little-endian form on any host, which ties a descriptor to its
    // slot: a valid entry copied to another position does not match.
    const uint32_t group_le = htole32(static_cast<uint32_t>(group_no));
    const size_t after_checksum = ext::kDescriptorChecksumOffset + sizeof(stored);
    if ((m_super.s_feature_ro_compat & ext::kRoCompatMetadataCsum) != 0) {
        // In this scheme the checksum field is hashed as two zero bytes rather than skipped, and
        // only the low 16 bits of the CRC32C are stored.
        const uint16_t zero = 0;
        uint32_t crc = ext_crc32c_le(m_csum_seed, &group_le, sizeof(group_le));
        crc = ext_crc32c_le(crc, entry, ext::kDescriptorChecksumOffset);
        crc = ext_crc32c_le(crc, &zero, sizeof(zero));
        crc = ext_crc32c_le(crc, entry + after_checksum, size - after_checksum);
        return static_cast<uint16_t>(crc & 0xFFFF) == stored;
    }
    // The older scheme starts from the UUID and leaves the checksum field out altogether, so the
    // hash resumes after the 32-byte base entry when the descriptor is longer.
    uint16_t crc = ext_crc16(0xFFFF, m_super.s_uuid.data(), m_super.s_uuid.size());
    crc = ext_crc16(crc, &group_le, sizeof(group_le));
    crc = ext_crc16(crc, entry, ext::kDescriptorChecksumOffset);
    if (size > ext::kMinDescriptorSize) {
        crc = ext_crc16(crc, entry + ext::kMinDescriptorSize, size - ext::kMinDescriptorSize);
    }
    return crc == stored;
}

uint64_t ExtFileSystem::getTotalFreeBlockCount() const
{
    return m_super.s_free_blocks_count_lo +
           (is64BitFeatured() ? static_cast<uint64_t>(m_super.s_free_blocks_count_hi) << 32 : 0);
}

uint64_t ExtFileSystem::getReservedBlockCount() const
{
    return m_super.s_r_blocks_count_lo +
           (is64BitFeatured() ? static_cast<uint64_t>(m_super.s_r_blocks_count_hi) << 32 : 0);
}

// The last group takes what is left: 100000 blocks at 32768 per group leave 1696. A remainder of
// zero means that the last group is full, not empty.
uint64_t ExtFileSystem::getBlockCount(uint64_t group_no) const
{
    if (m_group_count == 0 || group_no + 1 != m_group_count) {
        return m_super.s_blocks_per_group;
    }
    const uint64_t rest = (getTotalBlockCount() - m_super.s_first_data_block) % m_super.s_blocks_per_group;
    return rest == 0 ? m_super.s_blocks_per_group : rest;
}

uint32_t ExtFileSystem::getInodeSize() const
{
    return m_super.s_rev_level == 0 ? ext::kGoodOldInodeSize : m_super.s_inode_size;
}

// The on-disk size field applies only to 64-bit file systems; others use the base size. This is
// the stride of the table, so setGeometry, the checksum and the lookup must all take it from here.
uint32_t ExtFileSystem::getGroupDescriptorSize() const
{
    return is64BitFeatured() ? m_super.s_desc_size : ext::kMinDescriptorSize;
}

ext4_group_desc ExtFileSystem::getGroupDescriptor(uint64_t group_no) const
{
    const uint64_t size = getGroupDescriptorSize();
    // Past the table there is no descriptor; the decoder needs a whole 32-byte entry.
    if (group_no >= m_group_count || size < ext::kMinDescriptorSize || (group_no + 1) * size > m_group_desc.size()) {
        return {};
    }
    // Entries are packed at the on-disk size, so with 64-byte descriptors group 5 starts at byte
    // 320.
    return ext::decodeGroupDescriptor(m_group_desc.data() + group_no * size, static_cast<uint32_t>(size));
}

uint64_t ExtFileSystem::getBlockBitmapLocation(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_block_bitmap_lo,
                      &ext4_group_desc::bg_block_bitmap_hi);
}

uint64_t ExtFileSystem::getInodeBitmapLocation(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_inode_bitmap_lo,
                      &ext4_group_desc::bg_inode_bitmap_hi);
}

uint64_t ExtFileSystem::getInodeTableLocation(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_inode_table_lo,
                      &ext4_group_desc::bg_inode_table_hi);
}

uint32_t ExtFileSystem::getFreeBlockCount(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_free_blocks_count_lo,
                      &ext4_group_desc::bg_free_blocks_count_hi);
}

uint32_t ExtFileSystem::getFreeInodeCount(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_free_inodes_count_lo,
                      &ext4_group_desc::bg_free_inodes_count_hi);
}

uint32_t ExtFileSystem::getUsedDirCount(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_used_dirs_count_lo,
                      &ext4_group_desc::bg_used_dirs_count_hi);
}

uint32_t ExtFileSystem::getInodeTableUnused(uint64_t group_no) const
{
    return joinHalves(getGroupDescriptor(group_no), &ext4_group_desc::bg_itable_unused_lo,
                      &ext4_group_desc::bg_itable_unused_hi);
}

// Gives the absolute first block of a group: with first data block 0 and 32768 blocks per group,
// group 3 starts at 98304.
uint64_t ExtFileSystem::getGroupLocation(uint64_t group_no) const
{
    uint64_t location = m_super.s_first_data_block + group_no * m_super.s_blocks_per_group;
    // With bigalloc on 1 KiB blocks block 0 lies outside the file system and group 0 starts at 1.
    if (group_no == 0 && m_block_size == 1024 && m_cluster_block_ratio > 1) {
        ++location;
    }
    return location;
}

// Reports which blocks of a group hold descriptors, as used blocks followed by reserved ones. The
// output arguments are written only when it returns true.
bool ExtFileSystem::getDescriptorLocationOnGroup(uint64_t group_no, uint64_t& location, uint64_t& used_blocks,
                                                 uint64_t& reserved_blocks) const
{
    if (m_descriptor_per_block == 0) {
        return false;
    }
    const bool has_super = isGroupHasSuperBlock(group_no);
    const bool meta_bg = isMetaGroupFeatured();
    // Classic layout: a group with a super block copy also has a copy of the table right behind
    // it. Under meta block groups that copy covers only the first s_first_meta_bg blocks and has
    // no reserve.
    if (!meta_bg || group_no / m_descriptor_per_block < m_super.s_first_meta_bg) {
        if (!has_super) {
            return false;
        }
        location = getGroupLocation(group_no) + 1;
        used_blocks = meta_bg ? m_super.s_first_meta_bg : m_descriptor_used_block_count;
        reserved_blocks = meta_bg ? 0 : m_super.s_reserved_gdt_blocks;
        return true;
    }
    // A meta block group spans as many groups as one block holds descriptors, and its single
    // descriptor block is kept in the first, second and last of them. At 128 per block, groups
    // 256, 257 and 383 have indexes 0, 1 and 127 and hold a copy.
    const uint64_t index = group_no % m_descriptor_per_block;
    if (index != 0 && index != 1 && index != m_descriptor_per_block - 1U) {
        return false;
    }
    location = getGroupLocation(group_no) + (has_super ? 1 : 0);
    used_blocks = 1;
    reserved_blocks = 0;
    return true;
}

} // namespace agentbackuputils
