#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/struct"

namespace orvik::NtfsOffset {

namespace {

Priority priorityFromStr(const std::string& name)
{
    if (name == "mount") {
        return Mount;
    }
    if (name == "mft") {
        return MFT;
    }
    if (name == "index") {
        return Index;
    }
    ORVIK_THROW(orvik::exception::Exception, "Unknown string [%s] for priority", name.c_str());
}

const char* priorityToStr(Priority priority)
{
    switch (priority) {
    case Mount:
        return "mount";
    case MFT:
        return "mft";
    case Index:
        return "index";
    }
    ORVIK_THROW(orvik::exception::Exception, "priorityToStr should not reach here");
}

} // namespace

PreloadOffsetList::PreloadOffsetList(const std::string& input)
{
    const Json::Value root = orvik::fmt::to_json(input);
    if (!root.isObject() && !root.isNull()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "preload offsets[%s] are no object", input.c_str());
    }
    for (const std::string& name : root.getMemberNames()) {
        const Priority priority = priorityFromStr(name);
        const Json::Value pairs = orvik::fmt::get_array_member(root, name);
        for (const Json::Value& pair : pairs) {
            if (!pair.isArray() || pair.size() != 2) {
                ORVIK_THROW(orvik::exception::InvalidArgument, "invalid preload offset[%s] of [%s]",
                            orvik::fmt::to_string(pair).c_str(), name.c_str());
            }
            emplaceBack(PreloadOffset(orvik::fmt::as_uint64(pair[0]), orvik::fmt::as_uint64(pair[1]), priority));
        }
    }
}

std::string PreloadOffsetList::toString() const
{
    Json::Value root(Json::objectValue);
    for (const Priority priority : {Mount, MFT, Index}) {
        root[priorityToStr(priority)] = Json::Value(Json::arrayValue);
    }
    for (const auto& [priority, offsets] : _preloadOffsets) {
        Json::Value& member = root[priorityToStr(priority)];
        for (const PreloadOffset& offset : offsets) {
            Json::Value pair(Json::arrayValue);
            pair.append(Json::UInt64(offset.globalOffset));
            pair.append(Json::UInt64(offset.length));
            member.append(pair);
        }
    }
    return orvik::fmt::to_string(root);
}

void PreloadOffsetList::emplaceBack(const PreloadOffset& offset)
{
    _preloadOffsets[offset.priority].push_back(offset);
}

} // namespace orvik::NtfsOffset
