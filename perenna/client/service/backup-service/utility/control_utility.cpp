#include "utility/control_utility.h"

#include "orvik/logger.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"

namespace ControlUtility {

bool getDeviceIdentifier(std::string& uuid)
{
    uuid.clear();
    if (Cache::KVService::getInstance().get(CacheKey::DeviceUuid, uuid) != 0) {
        ORVIK_LOG_ERROR("Failed to get device uuid in kv table");
        return false;
    }
    return true;
}

} // namespace ControlUtility
