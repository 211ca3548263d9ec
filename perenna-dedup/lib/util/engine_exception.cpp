/*
 * Turns an engine error record in JSON back into a C++ exception. throwDedupFromJson looks the
 * recorded name up in a static table of class names and throw functions, so that a caller can
 * catch the concrete class again.
 */
#include "zelmdedup-engine/util/engine_exception.h"

#include <string>

#include "orvik/exception/error_json.h"

namespace orvik::exception::DedupEngine {
namespace {

using Thrower = void (*)(int errorCode, const Json::Value& errorParams, const std::string& message);

// No format arguments: the message is taken as it stands, '%' included, without a prefix.
template <typename Class>
[[noreturn]] void throwAs(int errorCode, const Json::Value& errorParams, const std::string& message)
{
    throw Class(errorCode, errorParams, message.c_str());
}

struct NamedThrower {
    const std::string& name;
    Thrower thrower;
};

} // namespace

void throwDedupFromJson(const Json::Value& record)
{
    const auto [name, errorCode, errorParams, message] = parseFromJson(record);
    if (name.empty()) {
        throw Exception(errorCode, errorParams, message.c_str());
    }
#define ZELM_DEDUP_ROW(Name, Base) NamedThrower{Name::_ExceptionName, &throwAs<Name>},
    static const NamedThrower engineClasses[] = {ZELM_DEDUP_EXCEPTIONS(ZELM_DEDUP_ROW)};
#undef ZELM_DEDUP_ROW
    // A matching thrower does not return, so the loop ends there. A name that is in no row falls
    // through to throwFromJson.
    for (const auto& candidate : engineClasses) {
        if (candidate.name == name) {
            candidate.thrower(errorCode, errorParams, message);
        }
    }
    throwFromJson(record, 0);
}

} // namespace orvik::exception::DedupEngine
