// On-disk records of btrfs, laid directly over bytes read from the device. All numbers are
// little-endian on disk and read in place, so the host must be little-endian too.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace agentbackuputils {

static_assert(std::endian::native == std::endian::little, "btrfs records are read in place as little-endian");

inline constexpr int BTRFS_CSUM_SIZE = 32;
inline constexpr int BTRFS_FSID_SIZE = 16;
inline constexpr int BTRFS_UUID_SIZE = 16;
inline constexpr int BTRFS_LABEL_SIZE = 256;
inline constexpr int BTRFS_SYSTEM_CHUNK_ARRAY_SIZE = 2048;
inline constexpr int BTRFS_NUM_BACKUP_ROOTS = 4;
inline constexpr int BTRFS_MAX_LEVEL = 8;

inline constexpr uint64_t SZ_64K = 0x10000;
inline constexpr uint64_t BTRFS_SUPER_INFO_OFFSET = SZ_64K;
inline constexpr uint64_t BTRFS_SUPER_INFO_SIZE = 4096;
inline constexpr uint64_t BTRFS_MAGIC = 0x4D5F53665248425FULL; // "_BHRfS_M"
// The device range before the first chunk that btrfs never allocates (kept for boot loaders).
inline constexpr uint64_t BTRFS_DEVICE_RANGE_RESERVED = 0x100000;

// Item key types.
inline constexpr uint8_t BTRFS_DIR_ITEM_KEY = 84;
inline constexpr uint8_t BTRFS_EXTENT_DATA_KEY = 108;
inline constexpr uint8_t BTRFS_ROOT_ITEM_KEY = 132;
inline constexpr uint8_t BTRFS_EXTENT_ITEM_KEY = 168;
inline constexpr uint8_t BTRFS_METADATA_ITEM_KEY = 169;
inline constexpr uint8_t BTRFS_TREE_BLOCK_REF_KEY = 176;
inline constexpr uint8_t BTRFS_EXTENT_DATA_REF_KEY = 178;
inline constexpr uint8_t BTRFS_SHARED_BLOCK_REF_KEY = 182;
inline constexpr uint8_t BTRFS_SHARED_DATA_REF_KEY = 184;
inline constexpr uint8_t BTRFS_CHUNK_ITEM_KEY = 228;

// Object ids.
inline constexpr uint64_t BTRFS_EXTENT_TREE_OBJECTID = 2;
inline constexpr uint64_t BTRFS_FS_TREE_OBJECTID = 5;
inline constexpr uint64_t BTRFS_FIRST_FREE_OBJECTID = 256;
inline constexpr uint64_t BTRFS_TREE_LOG_OBJECTID = static_cast<uint64_t>(-6);

// Block group (chunk type) flags.
inline constexpr uint64_t BTRFS_BLOCK_GROUP_SYSTEM = 1ULL << 1;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID0 = 1ULL << 3;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID1 = 1ULL << 4;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_DUP = 1ULL << 5;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID10 = 1ULL << 6;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID5 = 1ULL << 7;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID6 = 1ULL << 8;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID1C3 = 1ULL << 9;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_RAID1C4 = 1ULL << 10;
inline constexpr uint64_t BTRFS_BLOCK_GROUP_PROFILE_MASK =
    BTRFS_BLOCK_GROUP_RAID0 | BTRFS_BLOCK_GROUP_RAID1 | BTRFS_BLOCK_GROUP_DUP | BTRFS_BLOCK_GROUP_RAID10 |
    BTRFS_BLOCK_GROUP_RAID5 | BTRFS_BLOCK_GROUP_RAID6 | BTRFS_BLOCK_GROUP_RAID1C3 | BTRFS_BLOCK_GROUP_RAID1C4;

// Incompatible features.
inline constexpr uint64_t BTRFS_FEATURE_INCOMPAT_METADATA_UUID = 1ULL << 10;
// Every feature up to RAID1C34 (bits 0-11) and simple quotas (bit 16) keep all allocations in the
// extent tree and the super block at its fixed offsets; zoned devices, extent tree v2 and the
// raid stripe tree do not.
inline constexpr uint64_t BTRFS_FEATURE_INCOMPAT_SUPPORTED = 0xFFFULL | (1ULL << 16);

// File extent types.
inline constexpr uint8_t BTRFS_FILE_EXTENT_INLINE = 0;
inline constexpr uint8_t BTRFS_FILE_EXTENT_REG = 1;
inline constexpr uint8_t BTRFS_FILE_EXTENT_PREALLOC = 2;

struct __attribute__((packed)) btrfs_header {
    uint8_t csum[BTRFS_CSUM_SIZE];
    uint8_t fsid[BTRFS_FSID_SIZE];
    uint64_t bytenr;
    uint64_t flags;
    uint8_t chunk_tree_uuid[BTRFS_UUID_SIZE];
    uint64_t generation;
    uint64_t owner;
    uint32_t nritems;
    uint8_t level;
};

struct __attribute__((packed)) btrfs_key {
    uint64_t object_id;
    uint8_t type;
    uint64_t offset;
};

struct __attribute__((packed)) btrfs_item {
    btrfs_key key;
    uint32_t offset;
    uint32_t size;
};

struct __attribute__((packed)) btrfs_key_ptr {
    btrfs_key key;
    uint64_t blockptr;
    uint64_t generation;
};

struct __attribute__((packed)) btrfs_stripe {
    uint64_t devid;
    uint64_t offset;
    uint8_t dev_uuid[BTRFS_UUID_SIZE];
};

struct __attribute__((packed)) btrfs_chunk {
    uint64_t length;
    uint64_t owner;
    uint64_t stripe_len;
    uint64_t type;
    uint32_t io_align;
    uint32_t io_width;
    uint32_t sector_size;
    uint16_t num_stripes;
    uint16_t sub_stripes;
    btrfs_stripe stripe;
};

struct __attribute__((packed)) btrfs_dir_item {
    btrfs_key location;
    uint64_t transid;
    uint16_t data_len;
    uint16_t name_len;
    uint8_t type;
};

struct __attribute__((packed)) btrfs_file_extent_item {
    uint64_t generation;
    uint64_t ram_bytes;
    uint8_t compression;
    uint8_t encryption;
    uint16_t other_encoding;
    uint8_t type;
    // Present only when `type` is not inline.
    uint64_t disk_bytenr;
    uint64_t disk_num_bytes;
    uint64_t offset;
    uint64_t num_bytes;
};

struct __attribute__((packed)) btrfs_timespec {
    uint64_t sec;
    uint32_t nsec;
};

struct __attribute__((packed)) btrfs_inode_item {
    uint64_t generation;
    uint64_t transid;
    uint64_t size;
    uint64_t nbytes;
    uint64_t block_group;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    uint64_t rdev;
    uint64_t flags;
    uint64_t sequence;
    uint64_t reserved[4];
    btrfs_timespec atime;
    btrfs_timespec ctime;
    btrfs_timespec mtime;
    btrfs_timespec otime;
};

struct __attribute__((packed)) btrfs_root_item {
    btrfs_inode_item inode;
    uint64_t generation;
    uint64_t root_dirid;
    uint64_t bytenr;
    uint64_t byte_limit;
    uint64_t bytes_used;
    uint64_t last_snapshot;
    uint64_t flags;
    uint32_t refs;
    btrfs_key drop_progress;
    uint8_t drop_level;
    uint8_t level;
    uint64_t generation_v2;
    uint8_t uuid[BTRFS_UUID_SIZE];
    uint8_t parent_uuid[BTRFS_UUID_SIZE];
    uint8_t received_uuid[BTRFS_UUID_SIZE];
    uint64_t ctransid;
    uint64_t otransid;
    uint64_t stransid;
    uint64_t rtransid;
    btrfs_timespec ctime;
    btrfs_timespec otime;
    btrfs_timespec stime;
    btrfs_timespec rtime;
    uint64_t reserved[8];
};

struct __attribute__((packed)) btrfs_root_ref {
    uint64_t dirid;
    uint64_t sequence;
    uint16_t name_len;
};

struct __attribute__((packed)) btrfs_extent_item {
    uint64_t refs;
    uint64_t generation;
    uint64_t flags;
};

struct __attribute__((packed)) btrfs_block_group_item {
    uint64_t used;
    uint64_t chunk_objectid;
    uint64_t flags;
};

struct __attribute__((packed)) btrfs_tree_block_info {
    btrfs_key key;
    uint8_t level;
};

struct __attribute__((packed)) btrfs_extent_inline_ref {
    uint8_t type;
    uint64_t offset;
};

struct __attribute__((packed)) btrfs_extent_data_ref {
    uint64_t root;
    uint64_t objectid;
    uint64_t offset;
    uint32_t count;
};

struct __attribute__((packed)) btrfs_dev_item {
    uint64_t devid;
    uint64_t total_bytes;
    uint64_t bytes_used;
    uint32_t io_align;
    uint32_t io_width;
    uint32_t sector_size;
    uint64_t type;
    uint64_t generation;
    uint64_t start_offset;
    uint32_t dev_group;
    uint8_t seek_speed;
    uint8_t bandwidth;
    uint8_t uuid[BTRFS_UUID_SIZE];
    uint8_t fsid[BTRFS_UUID_SIZE];
};

struct __attribute__((packed)) btrfs_root_backup {
    uint64_t tree_root;
    uint64_t tree_root_gen;
    uint64_t chunk_root;
    uint64_t chunk_root_gen;
    uint64_t extent_root;
    uint64_t extent_root_gen;
    uint64_t fs_root;
    uint64_t fs_root_gen;
    uint64_t dev_root;
    uint64_t dev_root_gen;
    uint64_t csum_root;
    uint64_t csum_root_gen;
    uint64_t total_bytes;
    uint64_t bytes_used;
    uint64_t num_devices;
    uint64_t unsed_64[4];
    uint8_t tree_root_level;
    uint8_t chunk_root_level;
    uint8_t extent_root_level;
    uint8_t fs_root_level;
    uint8_t dev_root_level;
    uint8_t csum_root_level;
    uint8_t unused_8[10];
};

struct __attribute__((packed)) btrfs_super_block {
    uint8_t csum[BTRFS_CSUM_SIZE];
    uint8_t fsid[BTRFS_FSID_SIZE];
    uint64_t bytenr;
    uint64_t flags;
    uint64_t magic;
    uint64_t generation;
    uint64_t root;
    uint64_t chunk_root;
    uint64_t log_root;
    uint64_t log_root_transid;
    uint64_t total_bytes;
    uint64_t bytes_used;
    uint64_t root_dir_objectid;
    uint64_t num_devices;
    uint32_t sectorsize;
    uint32_t nodesize;
    uint32_t __unused_leafsize;
    uint32_t stripesize;
    uint32_t sys_chunk_array_size;
    uint64_t chunk_root_generation;
    uint64_t compat_flags;
    uint64_t compat_ro_flags;
    uint64_t incompat_flags;
    uint16_t csum_type;
    uint8_t root_level;
    uint8_t chunk_root_level;
    uint8_t log_root_level;
    btrfs_dev_item dev_item;
    char label[BTRFS_LABEL_SIZE];
    uint64_t cache_generation;
    uint64_t uuid_tree_generation;
    uint8_t metadata_uuid[BTRFS_UUID_SIZE];
    uint64_t reserved[28];
    uint8_t sys_chunk_array[BTRFS_SYSTEM_CHUNK_ARRAY_SIZE];
    btrfs_root_backup super_roots[BTRFS_NUM_BACKUP_ROOTS];
};

static_assert(sizeof(btrfs_header) == 101);
static_assert(sizeof(btrfs_key) == 17);
static_assert(sizeof(btrfs_item) == 25);
static_assert(sizeof(btrfs_key_ptr) == 33);
static_assert(sizeof(btrfs_stripe) == 32);
static_assert(sizeof(btrfs_chunk) == 80);
static_assert(sizeof(btrfs_dir_item) == 30);
static_assert(sizeof(btrfs_file_extent_item) == 53);
static_assert(offsetof(btrfs_file_extent_item, disk_bytenr) == 21);
static_assert(sizeof(btrfs_timespec) == 12);
static_assert(sizeof(btrfs_inode_item) == 160);
static_assert(sizeof(btrfs_root_item) == 439);
static_assert(offsetof(btrfs_root_item, generation_v2) == 239);
static_assert(sizeof(btrfs_root_ref) == 18);
static_assert(sizeof(btrfs_extent_item) == 24);
static_assert(sizeof(btrfs_block_group_item) == 24);
static_assert(sizeof(btrfs_tree_block_info) == 18);
static_assert(sizeof(btrfs_extent_inline_ref) == 9);
static_assert(sizeof(btrfs_extent_data_ref) == 28);
static_assert(sizeof(btrfs_dev_item) == 98);
static_assert(sizeof(btrfs_root_backup) == 168);
static_assert(offsetof(btrfs_super_block, dev_item) == 201);
static_assert(offsetof(btrfs_super_block, sys_chunk_array) == 811);
static_assert(sizeof(btrfs_super_block) == 3531);

} // namespace agentbackuputils
