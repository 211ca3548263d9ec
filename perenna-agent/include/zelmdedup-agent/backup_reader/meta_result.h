// A read result: the ranges that describe a read stretch of a stream and the size of their data.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "zelmdedup-engine/util/cbt.h"

namespace DedupAgent::BackupReader {

struct MetaResult {
    DedupEngine::CBTList cbts;
    uint64_t offset = 0;
    uint64_t endOff = 0;
    // Bytes of the ranges that are not zero, all together.
    uint32_t dataSize = 0;

    // An array of {"offset", "len", "is_zero", "src"}; a range with data longer than 32 bits is refused.
    static DedupEngine::CBTList toCBTList(const Json::Value& json);
    // {"offset", "end_offset", "data_size", "cbts": [...]}, the form a READ answer carries.
    static MetaResult fromJson(const Json::Value& json);
    Json::Value toJson() const;
    // toJson as compact one-line text, for messages.
    std::string str() const;
};

} // namespace DedupAgent::BackupReader
