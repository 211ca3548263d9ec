#include "zelmdedup-agent/backup_reader/meta_result.h"

#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace DedupAgent::BackupReader {

DedupEngine::CBTList MetaResult::toCBTList(const Json::Value& json)
{
    if (!json.isArray()) {
        ORVIK_THROW(orvik::exception::Exception, "input should be array[%s]", orvik::fmt::to_string(json).c_str());
    }
    DedupEngine::CBTList cbts;
    for (const Json::Value& item : json) {
        DedupEngine::CBT cbt;
        cbt.offset = orvik::fmt::get_uint64_member(item, "offset");
        cbt.len = orvik::fmt::get_uint64_member(item, "len");
        cbt.isZero = orvik::fmt::get_bool_member(item, "is_zero");
        cbt.src = static_cast<DedupEngine::CBT::Source>(orvik::fmt::get_uint_member(item, "src"));
        if (!cbt.isZero && cbt.len > std::numeric_limits<uint32_t>::max()) {
            ORVIK_THROW(orvik::exception::Exception, "data size should be smaller than UINT32_MAX: cbt[%s]",
                        cbt.str().c_str());
        }
        cbts.push_back(cbt);
    }
    return cbts;
}

MetaResult MetaResult::fromJson(const Json::Value& json)
{
    MetaResult result;
    result.offset = orvik::fmt::get_uint64_member(json, "offset");
    result.endOff = orvik::fmt::get_uint64_member(json, "end_offset");
    result.dataSize = orvik::fmt::get_uint_member(json, "data_size");
    result.cbts = toCBTList(orvik::fmt::get_array_member(json, "cbts"));
    return result;
}

Json::Value MetaResult::toJson() const
{
    Json::Value json(Json::objectValue);
    json["offset"] = Json::UInt64{offset};
    json["end_offset"] = Json::UInt64{endOff};
    json["data_size"] = Json::UInt{dataSize};
    Json::Value ranges(Json::arrayValue);
    for (const DedupEngine::CBT& cbt : cbts) {
        Json::Value range(Json::objectValue);
        range["offset"] = Json::UInt64{cbt.offset};
        range["len"] = Json::UInt64{cbt.len};
        range["is_zero"] = cbt.isZero;
        range["src"] = Json::UInt{static_cast<uint32_t>(cbt.src)};
        ranges.append(range);
    }
    json["cbts"] = ranges;
    return json;
}

std::string MetaResult::str() const
{
    return orvik::fmt::to_string(toJson());
}

} // namespace DedupAgent::BackupReader
