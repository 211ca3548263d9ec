#include "orvik/cache"
#include "orvik/exception/throw.h"

namespace orvik::detail {

void throwCacheKeyConflict()
{
    ORVIK_THROW(orvik::exception::Exception, "Cache key conflict");
}

void throwCacheKeyMissing()
{
    ORVIK_THROW(orvik::exception::Exception, "Bug: key not exist");
}

} // namespace orvik::detail
