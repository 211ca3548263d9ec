#include <iterator>
#include <string>

#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/struct"

namespace orvik {

namespace {

template <typename Container> Container parseChargeRanges(const Json::Value& value)
{
    if (!value.isArray()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "charge info should be array [%s]",
                    orvik::fmt::to_string(value).c_str());
    }
    Container ranges;
    for (const Json::Value& element : value) {
        const auto type = static_cast<ChargeInfo::Type>(orvik::fmt::as_uint(element, "charge_type"));
        if (type == ChargeInfo::None) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "illegal charge type [%u]", static_cast<unsigned>(type));
        }
        ranges.emplace_back(type, orvik::fmt::as_uint64(element, "offset"));
    }
    return ranges;
}

} // namespace

void ChargeInfo::add(uint64_t offset, Type type)
{
    const std::lock_guard guard(_lock);
    _ranges.emplace_back(type, offset);
}

std::list<ChargeInfo::Range> ChargeInfo::get() const
{
    const std::lock_guard guard(_lock);
    return {_ranges.begin(), _ranges.end()};
}

std::vector<ChargeInfo::Range> ChargeInfo::get(unsigned int startIdx) const
{
    const std::lock_guard guard(_lock);
    if (startIdx > _ranges.size()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid start index[%u], range size [%zd]", startIdx,
                    _ranges.size());
    }
    return {std::next(_ranges.begin(), startIdx), _ranges.end()};
}

Json::Value ChargeInfo::toJson(const std::list<Range>& ranges)
{
    Json::Value array(Json::arrayValue);
    for (const Range& range : ranges) {
        Json::Value entry(Json::objectValue);
        entry["offset"] = Json::UInt64(range.offset);
        entry["charge_type"] = Json::UInt(range.type);
        array.append(entry);
    }
    return array;
}

std::string ChargeInfo::str(const std::list<Range>& ranges)
{
    return orvik::fmt::to_string(toJson(ranges));
}

std::list<ChargeInfo::Range> ChargeInfo::toList(const Json::Value& value)
{
    return parseChargeRanges<std::list<Range>>(value);
}

std::vector<ChargeInfo::Range> ChargeInfo::toVector(const Json::Value& value)
{
    return parseChargeRanges<std::vector<Range>>(value);
}

std::string ChargeInfo::strType(Type type)
{
    switch (type) {
    case None:
        return "None";
    case ByTransferSize:
        return "ByTransferSize";
    case ByDedupSize:
        return "ByDedupSize";
    }
    return "Unknown";
}

} // namespace orvik
