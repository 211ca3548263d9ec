/*
 * Gives the sizes and names that btrfs records depend on and writes such records field by field to
 * the debug log. Checksum lookups go through one table and fall back to a default for unknown
 * types. Each `__dumpClass` specialization prints one record type by means of the small helpers at
 * the top, with numbers in hexadecimal; `dumpClassBanner` prints the line before or after such a
 * dump. The record pointers are not checked, so callers must pass one that is non-null and holds
 * the fields being printed.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs-utils.h>

#include <agent-backup-utils/utils/log.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
// Equals the length of the largest checksums in the table, `sha256` and `blake2`, so a dump of an
// unknown type still covers the longest of them.
constexpr int kUnknownCsumSize = 32;

void logUnknownCsumType()
{
    AB_LOG_ERR(kComponent, "superblock contains unknown csum type\n");
}

void dumpU64(const char* name, uint64_t value)
{
    AB_LOG_DEBUG(kComponent, "%s: 0x%lx\n", name, value);
}

// Also takes the 8-bit and 16-bit fields, which widen to 32 bits without loss.
void dumpU32(const char* name, uint32_t value)
{
    AB_LOG_DEBUG(kComponent, "%s: 0x%x\n", name, value);
}

// Logs the name, then each byte in a call of its own, then the line end: 16 bytes take 18 calls. A
// count of zero or less logs no bytes.
void dumpBytes(const char* name, const uint8_t* bytes, int count)
{
    AB_LOG_DEBUG(kComponent, "%s: ", name);
    for (int i = 0; i < count; ++i) {
        AB_LOG_DEBUG(kComponent, "%02x", bytes[i]);
    }
    AB_LOG_DEBUG(kComponent, "\n");
}

// The key gets no heading, so its `offset` appears among the fields of the record that embeds it;
// for an item, the key's `offset` comes before the item's own.
void dumpKey(const btrfs_key& key)
{
    dumpU64("object_id", key.object_id);
    dumpU32("type", key.type);
    dumpU64("offset", key.offset);
}

std::string typeName(const std::type_info& type)
{
    int status = 0;
    // `__cxa_demangle` allocates its result with `malloc`, hence the `free` deleter. On failure it
    // returns null and the mangled name is used.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

} // namespace

// Keyed by the checksum type stored in the super block; each value holds the length in bytes and
// the name. Both lookups below read it, so a new type needs just one entry here, with a length no
// larger than the super block's `csum` field.
const std::map<uint16_t, std::pair<int, std::string>> btrfs_csum_map = {
    {0, {4, "crc32c"}},
    {1, {8, "xxhash64"}},
    {2, {32, "sha256"}},
    {3, {32, "blake2"}},
};

// An unknown type is logged and gets 32, so the result alone does not tell it from `sha256`.
int btrfsCsumSize(uint16_t csum_type)
{
    const auto found = btrfs_csum_map.find(csum_type);
    if (found == btrfs_csum_map.end()) {
        logUnknownCsumType();
        return kUnknownCsumSize;
    }
    return found->second.first;
}

std::string btrfsCsumName(uint16_t csum_type)
{
    const auto found = btrfs_csum_map.find(csum_type);
    if (found == btrfs_csum_map.end()) {
        logUnknownCsumType();
        return {};
    }
    return found->second.second;
}

int btrfsExtentInlineRefSize(uint8_t type)
{
    switch (type) {
    case BTRFS_TREE_BLOCK_REF_KEY:
    case BTRFS_SHARED_BLOCK_REF_KEY:
        return sizeof(btrfs_extent_inline_ref);
    case BTRFS_EXTENT_DATA_REF_KEY:
        // The data reference starts where `offset` would be, so the 8 bytes of that field are
        // taken off again: 9 - 8 + 28 = 29 bytes.
        return sizeof(btrfs_extent_inline_ref) - sizeof(uint64_t) + sizeof(btrfs_extent_data_ref);
    case BTRFS_SHARED_DATA_REF_KEY:
        // Here `offset` stays and a 32-bit count follows it: 9 + 4 = 13 bytes.
        return sizeof(btrfs_extent_inline_ref) + sizeof(uint32_t);
    default:
        // Zero marks a type that is no inline reference. Code stepping from one reference to the
        // next must stop on it, as it would not advance.
        return 0;
    }
}

void dumpHeader(const btrfs_header* header, int csum_size)
{
    AB_LOG_DEBUG(kComponent, "=== dump btrfs_header ===\n");
    // Capped at the field's size, so a larger `csum_size` cannot read on into `fsid`.
    dumpBytes("csum", header->csum, std::min(csum_size, BTRFS_CSUM_SIZE));
    dumpBytes("fsid", header->fsid, BTRFS_FSID_SIZE);
    dumpU64("bytenr", header->bytenr);
    dumpU64("flags", header->flags);
    dumpBytes("chunk_tree_uuid", header->chunk_tree_uuid, BTRFS_UUID_SIZE);
    dumpU64("generation", header->generation);
    dumpU64("owner", header->owner);
    dumpU32("nritems", header->nritems);
    dumpU32("level", header->level);
    AB_LOG_DEBUG(kComponent, "==== End of dump btrfs_header ====\n");
}

void dumpClassBanner(const std::type_info& type, bool end)
{
    const std::string name = typeName(type);
    if (end) {
        AB_LOG_DEBUG(kComponent, "=== end of dump %s ===", name.c_str());
    } else {
        AB_LOG_DEBUG(kComponent, "=== dump %s ===", name.c_str());
    }
}

template <> void __dumpClass(const btrfs_super_block* record)
{
    AB_LOG_DEBUG(kComponent, "csum_type: %s\n", btrfsCsumName(record->csum_type).c_str());
    // The size is looked up per byte, so an unknown type is reported at every step.
    AB_LOG_DEBUG(kComponent, "csum: ");
    for (int i = 0; i < btrfsCsumSize(record->csum_type); ++i) {
        AB_LOG_DEBUG(kComponent, "%02x", record->csum[i]);
    }
    AB_LOG_DEBUG(kComponent, "\n");
    dumpBytes("fsid", record->fsid, BTRFS_FSID_SIZE);
    dumpU64("bytenr", record->bytenr);
    dumpU64("flags", record->flags);
    dumpU64("magic", record->magic);
    dumpU64("generation", record->generation);
    dumpU64("root", record->root);
    dumpU64("chunk_root", record->chunk_root);
    dumpU64("log_root", record->log_root);
    dumpU64("log_root_transid", record->log_root_transid);
    dumpU64("total_bytes", record->total_bytes);
    dumpU64("bytes_used", record->bytes_used);
    dumpU64("root_dir_objectid", record->root_dir_objectid);
    dumpU64("num_devices", record->num_devices);
    dumpU32("sectorsize", record->sectorsize);
    dumpU32("nodesize", record->nodesize);
    dumpU32("__unused_leafsize", record->__unused_leafsize);
    dumpU32("stripesize", record->stripesize);
    dumpU32("sys_chunk_array_size", record->sys_chunk_array_size);
    dumpU64("chunk_root_generation", record->chunk_root_generation);
    dumpU64("compat_flags", record->compat_flags);
    dumpU64("compat_ro_flags", record->compat_ro_flags);
    dumpU64("incompat_flags", record->incompat_flags);
    dumpU32("csum_type", record->csum_type);
    dumpU32("root_level", record->root_level);
    dumpU32("chunk_root_level", record->chunk_root_level);
    dumpU32("log_root_level", record->log_root_level);
    // A label that fills its whole field has no terminating null; the length from `strnlen` keeps
    // the print inside the field.
    AB_LOG_DEBUG(kComponent, "label: %.*s\n", static_cast<int>(strnlen(record->label, BTRFS_LABEL_SIZE)),
                 record->label);
    dumpU64("cache_generation", record->cache_generation);
    dumpU64("uuid_tree_generation", record->uuid_tree_generation);
    dumpBytes("metadata_uuid", record->metadata_uuid, BTRFS_UUID_SIZE);
}

template <> void __dumpClass(const btrfs_key* record)
{
    dumpKey(*record);
}

template <> void __dumpClass(const btrfs_key_ptr* record)
{
    dumpKey(record->key);
    dumpU64("blockptr", record->blockptr);
    dumpU64("generation", record->generation);
}

template <> void __dumpClass(const btrfs_item* record)
{
    dumpKey(record->key);
    dumpU32("offset", record->offset);
    dumpU32("size", record->size);
}

template <> void __dumpClass(const btrfs_stripe* record)
{
    dumpU64("devid", record->devid);
    dumpU64("offset", record->offset);
    dumpBytes("dev_uuid", record->dev_uuid, BTRFS_UUID_SIZE);
}

// Stripes are not logged here, though `num_stripes` shows how many there are; they have a
// specialization of their own.
template <> void __dumpClass(const btrfs_chunk* record)
{
    dumpU64("length", record->length);
    dumpU64("owner", record->owner);
    dumpU64("stripe_len", record->stripe_len);
    dumpU64("type", record->type);
    dumpU32("io_align", record->io_align);
    dumpU32("io_width", record->io_width);
    dumpU32("sector_size", record->sector_size);
    dumpU32("num_stripes", record->num_stripes);
    dumpU32("sub_stripes", record->sub_stripes);
}

// Reads up to `rtransid`, so the item must hold a full-length record. Root records of old file
// systems end after `level`, and `BtrfsNode::itemDataAt` accepts those.
template <> void __dumpClass(const btrfs_root_item* record)
{
    dumpU64("generation", record->generation);
    dumpU64("root_dirid", record->root_dirid);
    dumpU64("bytenr", record->bytenr);
    dumpU64("byte_limit", record->byte_limit);
    dumpU64("bytes_used", record->bytes_used);
    dumpU64("last_snapshot", record->last_snapshot);
    dumpU64("flags", record->flags);
    dumpU32("refs", record->refs);
    dumpU32("drop_level", record->drop_level);
    dumpU32("level", record->level);
    dumpU64("generation_v2", record->generation_v2);
    dumpBytes("uuid", record->uuid, BTRFS_UUID_SIZE);
    dumpBytes("parent_uuid", record->parent_uuid, BTRFS_UUID_SIZE);
    dumpBytes("received_uuid", record->received_uuid, BTRFS_UUID_SIZE);
    dumpU64("ctransid", record->ctransid);
    dumpU64("otransid", record->otransid);
    dumpU64("stransid", record->stransid);
    dumpU64("rtransid", record->rtransid);
}

template <> void __dumpClass(const btrfs_block_group_item* record)
{
    dumpU64("used", record->used);
    dumpU64("chunk_objectid", record->chunk_objectid);
    dumpU64("flags", record->flags);
}

template <> void __dumpClass(const btrfs_extent_item* record)
{
    dumpU64("refs", record->refs);
    dumpU64("generation", record->generation);
    dumpU64("flags", record->flags);
}

template <> void __dumpClass(const btrfs_tree_block_info* record)
{
    dumpKey(record->key);
    dumpU32("level", record->level);
}

// For the type `BTRFS_EXTENT_DATA_REF_KEY` a `btrfs_extent_data_ref` lies where `offset` is read,
// so the number printed is then that record's `root`.
template <> void __dumpClass(const btrfs_extent_inline_ref* record)
{
    dumpU32("type", record->type);
    dumpU64("offset", record->offset);
}

template <> void __dumpClass(const btrfs_extent_data_ref* record)
{
    dumpU64("root", record->root);
    dumpU64("objectid", record->objectid);
    dumpU64("offset", record->offset);
    dumpU32("count", record->count);
}

template <> void __dumpClass(const btrfs_dev_item* record)
{
    dumpU64("devid", record->devid);
    dumpU64("total_bytes", record->total_bytes);
    dumpU64("bytes_used", record->bytes_used);
    dumpU32("io_align", record->io_align);
    dumpU32("io_width", record->io_width);
    dumpU32("sector_size", record->sector_size);
    dumpU64("type", record->type);
    dumpU64("generation", record->generation);
    dumpU64("start_offset", record->start_offset);
    dumpU32("dev_group", record->dev_group);
    dumpU32("seek_speed", record->seek_speed);
    dumpU32("bandwidth", record->bandwidth);
    dumpBytes("uuid", record->uuid, BTRFS_UUID_SIZE);
    dumpBytes("fsid", record->fsid, BTRFS_UUID_SIZE);
}

// The name follows the record and is not printed; only its length is.
template <> void __dumpClass(const btrfs_dir_item* record)
{
    dumpKey(record->location);
    dumpU64("transid", record->transid);
    dumpU32("data_len", record->data_len);
    dumpU32("name_len", record->name_len);
    dumpU32("type", record->type);
}

template <> void __dumpClass(const btrfs_inode_item* record)
{
    dumpU64("generation", record->generation);
    dumpU64("transid", record->transid);
    dumpU64("size", record->size);
    dumpU64("nbytes", record->nbytes);
    dumpU64("block_group", record->block_group);
    dumpU32("nlink", record->nlink);
    dumpU32("uid", record->uid);
    dumpU32("gid", record->gid);
    // Hexadecimal like the rest: a regular file with permissions 0644 shows as 0x81a4.
    dumpU32("mode", record->mode);
    dumpU64("rdev", record->rdev);
    dumpU64("flags", record->flags);
    dumpU64("sequence", record->sequence);
}

template <> void __dumpClass(const btrfs_file_extent_item* record)
{
    dumpU64("generation", record->generation);
    dumpU64("ram_bytes", record->ram_bytes);
    dumpU32("compression", record->compression);
    dumpU32("encryption", record->encryption);
    dumpU32("other_encoding", record->other_encoding);
    dumpU32("type", record->type);
    // Inline data starts where `disk_bytenr` would be, so printing these fields would show file
    // contents as numbers or read past a short item.
    if (record->type != BTRFS_FILE_EXTENT_INLINE) {
        dumpU64("disk_bytenr", record->disk_bytenr);
        dumpU64("disk_num_bytes", record->disk_num_bytes);
        dumpU64("offset", record->offset);
        dumpU64("num_bytes", record->num_bytes);
    }
}

// As with directory entries, the name itself is not printed.
template <> void __dumpClass(const btrfs_root_ref* record)
{
    dumpU64("dirid", record->dirid);
    dumpU64("sequence", record->sequence);
    dumpU32("name_len", record->name_len);
}

} // namespace agentbackuputils
