#pragma once

#include <cstdint>
#include <string>

namespace orvik {

enum class WormProtectType : uint8_t { Worm = 1, NoWorm = 2, AutoWorm = 3 };

// "Worm", "NoWorm" or "AutoWorm"; any other value throws InvalidArgument.
std::string strWormProtectType(WormProtectType wormType);

} // namespace orvik
