#include "perenna-client/cache/kv_service.h"

namespace Cache {

KVService& KVService::getInstance()
{
    static KVService service;
    return service;
}

int KVService::init(IStore* store)
{
    orvik::threads::MutexLock lock(_mutex);
    _store.reset(store);
    return 0;
}

int KVService::set(const std::string& key, const std::string& value)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_store || key.empty()) {
        return -1;
    }
    return _store->set(key, value);
}

int KVService::get(const std::string& key, std::string& value)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_store || key.empty()) {
        return -1;
    }
    return _store->get(key, value);
}

} // namespace Cache
