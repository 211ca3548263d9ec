/*
 * Gives the text name of each protection type.
 */
#include "worm_protect_type.h"

#include "orvik/exception/throw.h"

namespace orvik {

std::string strWormProtectType(WormProtectType wormType)
{
    switch (wormType) {
    case WormProtectType::Worm:
        return "Worm";
    case WormProtectType::NoWorm:
        return "NoWorm";
    case WormProtectType::AutoWorm:
        return "AutoWorm";
    }
    // A number cast to the enum without a matching enumerator, such as 0 or 4, ends here.
    ORVIK_THROW(orvik::exception::InvalidArgument, "unknown WormProtectType[%u]", static_cast<unsigned>(wormType));
}

} // namespace orvik
