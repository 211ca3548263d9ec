// Checksum and back-reference tables of the btrfs format, and debug dumps of its on-disk records
// into the log, member by member.
#pragma once

#include <agent-backup-utils/platform/linux/fs/btrfs-struct.h>

#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>

namespace agentbackuputils {

// Checksum type of the super block -> (checksum size in bytes, name).
extern const std::map<uint16_t, std::pair<int, std::string>> btrfs_csum_map;

// 32 for an unknown type, which is logged.
int btrfsCsumSize(uint16_t csum_type);
// Empty for an unknown type, which is logged.
std::string btrfsCsumName(uint16_t csum_type);
// Bytes of an inline back reference of this type with its payload; 0 for other types.
int btrfsExtentInlineRefSize(uint8_t type);

void dumpHeader(const btrfs_header* header, int csum_size);

// Prints the members of one record; specialised for every record type.
template <typename T> void __dumpClass(const T* record);

// Opening and closing lines of a dump, named after the record's type.
void dumpClassBanner(const std::type_info& type, bool end);

template <typename T> void dumpClass(const T* record)
{
    dumpClassBanner(typeid(T), false);
    __dumpClass(record);
    dumpClassBanner(typeid(T), true);
}

template <> void __dumpClass(const btrfs_super_block* record);
template <> void __dumpClass(const btrfs_key* record);
template <> void __dumpClass(const btrfs_key_ptr* record);
template <> void __dumpClass(const btrfs_item* record);
template <> void __dumpClass(const btrfs_stripe* record);
template <> void __dumpClass(const btrfs_chunk* record);
template <> void __dumpClass(const btrfs_root_item* record);
template <> void __dumpClass(const btrfs_block_group_item* record);
template <> void __dumpClass(const btrfs_extent_item* record);
template <> void __dumpClass(const btrfs_tree_block_info* record);
template <> void __dumpClass(const btrfs_extent_inline_ref* record);
template <> void __dumpClass(const btrfs_extent_data_ref* record);
template <> void __dumpClass(const btrfs_dev_item* record);
template <> void __dumpClass(const btrfs_dir_item* record);
template <> void __dumpClass(const btrfs_inode_item* record);
template <> void __dumpClass(const btrfs_file_extent_item* record);
template <> void __dumpClass(const btrfs_root_ref* record);

} // namespace agentbackuputils
