// The kind and id of what a backup is of.
#pragma once

#include <string>

namespace orvik {

// What a backup is of: the target's kind and its id, as the servers name them.
struct TargetInfo {
    std::string targetType;
    std::string targetId;

    bool operator==(const TargetInfo&) const = default;
    std::string str() const { return "targetType[" + targetType + "], targetId[" + targetId + "]"; }
};

} // namespace orvik
