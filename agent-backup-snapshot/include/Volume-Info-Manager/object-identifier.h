// Image names of backups: [account "/" device "/" data "/"] body [ "_{" sequence "}" ] [".img"],
// the body volume-based (D(disk)O(offset)V(volume)S(index)) or disk-based ([disk "__|__"] index).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

enum ImageType : int32_t {
    VOL_BASED = 0,
    DISK_BASED = 1,
};

struct ImageNameInfo {
    std::string main_account_id;
    std::string device_identifier;
    std::string data_uuid;
    std::string disk_uuid;
    std::string offset;
    std::string volume_uuid;
    std::string disk_index;
    std::string image_seq;
    ImageType type = VOL_BASED;
};

// True when the path has one of the two forms; `info` is changed only then.
bool parseWinObjectPath(const std::string& path, ImageNameInfo& info);
// The body of the name: no prefix, sequence or extension.
std::string getWinImageUuid(const ImageNameInfo& info);
// Body, sequence suffix (not for "0") and ".img"; empty when the body is empty.
std::string getWinImageName(const ImageNameInfo& info);
// The name without its last sequence suffix and ".img", and that sequence (0 when none); an empty
// name and 0 when the name does not end in ".img" or the sequence does not fit an int.
std::pair<std::string, int> parseMacUuidAndSequence(const std::string& name);
