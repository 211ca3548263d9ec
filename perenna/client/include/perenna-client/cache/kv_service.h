// The process-wide key-value cache of settings and bookkeeping values, stored unchanged.
#pragma once

#include <memory>
#include <string>

#include "orvik/threads/annotated_mutex.h"
#include "perenna-client/cache/store.h"

namespace Cache {

// Process-wide: any number of threads may call at once; each call holds the store's lock.
class KVService {
public:
    static KVService& getInstance();

    // Takes ownership, replacing the store installed before.
    int init(IStore* store);
    // -1 without a store or for an empty key; else the store's result.
    int set(const std::string& key, const std::string& value);
    int get(const std::string& key, std::string& value);

    KVService(const KVService&) = delete;
    KVService& operator=(const KVService&) = delete;

private:
    KVService() = default;
    ~KVService() = default;

    orvik::threads::Mutex _mutex;
    std::unique_ptr<IStore> _store ORVIK_GUARDED_BY(_mutex);
};

} // namespace Cache
