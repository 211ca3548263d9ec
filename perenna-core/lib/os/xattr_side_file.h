// The hidden JSON side file of the extended-attribute manager. It is only ever replaced whole by a
// rename, so readers take no lock; writers serialise on an exclusive flock of the file.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <functional>

#include "orvik/path.h"

namespace orvik::os::detail {

// The side file's object; null (no members) when the file does not exist. Anything but a regular
// file (a symbolic link, a FIFO) is refused.
Json::Value loadSideFile(const Path& sidePath);

// Applies `change` to the side file's object (an empty one when the file does not exist) and, when
// it reports a change, writes the result with `mode`. `change` may run more than once: when another
// writer replaced the file meanwhile, it runs again on that writer's result.
void updateSideFile(const Path& sidePath, mode_t mode, const std::function<bool(Json::Value&)>& change);

} // namespace orvik::os::detail
