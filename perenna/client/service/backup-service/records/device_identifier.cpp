#include "records/device_identifier.h"

#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";

} // namespace

bool getDeviceIdentifier(std::string& uuid)
{
    uuid.clear();
    if (Cache::KVService::getInstance().get(CacheKey::DeviceUuid, uuid) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get device uuid in kv table");
        return false;
    }
    return true;
}

} // namespace ControlUtility
