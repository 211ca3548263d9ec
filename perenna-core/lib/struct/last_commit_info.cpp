#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/struct"

namespace orvik {

std::list<StreamCommitInfo> parse_stream_commit_info(const Json::Value& streamInfos)
{
    std::list<StreamCommitInfo> infos;
    for (const Json::Value& element : streamInfos) {
        const uint64_t commitId = orvik::fmt::get_uint64_member(element, "commit_id");
        const auto streamId = static_cast<uint8_t>(orvik::fmt::get_uint_member(element, "stream_id"));
        infos.emplace_back(streamId, commitId);
    }
    return infos;
}

Json::Value LastCommitInfo::toJson(const LastCommitInfo& info)
{
    Json::Value streamInfos(Json::arrayValue);
    for (const StreamCommitInfo& stream : info.streamCommitInfoList) {
        Json::Value entry(Json::objectValue);
        entry["stream_id"] = Json::Int(stream.streamID);
        entry["commit_id"] = Json::UInt64(stream.commitID);
        streamInfos.append(entry);
    }
    Json::Value value(Json::objectValue);
    value["stream_infos"] = streamInfos;
    return value;
}

std::string LastCommitInfo::serialize(const LastCommitInfo& info)
{
    return orvik::fmt::to_string(toJson(info));
}

LastCommitInfo LastCommitInfo::fromJson(const Json::Value& value)
{
    if (value.isArray()) {
        return LastCommitInfo{parse_stream_commit_info(value)};
    }
    if (value.isObject()) {
        return LastCommitInfo{parse_stream_commit_info(orvik::fmt::get_array_member(value, "stream_infos"))};
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "param[%s] invalid type", orvik::fmt::to_string(value).c_str());
}

LastCommitInfo LastCommitInfo::deserialize(const std::string& text)
{
    return fromJson(orvik::fmt::to_json(text));
}

} // namespace orvik
