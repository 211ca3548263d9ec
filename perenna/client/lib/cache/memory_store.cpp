#include "perenna-client/cache/store.h"

namespace Cache {

int MemoryStore::set(const std::string& key, const std::string& value)
{
    _values[key] = value;
    return 0;
}

int MemoryStore::get(const std::string& key, std::string& value)
{
    value.clear();
    const auto found = _values.find(key);
    if (found == _values.end()) {
        return -1;
    }
    value = found->second;
    return 0;
}

} // namespace Cache
