#pragma once

#include <string>

#include "perenna-client/cache/store.h"

namespace Cache {

// The durable store over `system_table`, with a read cache. The proxy settings are stored with their password
// encrypted under the machine id and handed out in clear. An absent key reads as the empty text.
class SystemDBStore : public IStore {
public:
    int set(const std::string& key, const std::string& value) override;
    int get(const std::string& key, std::string& value) override;

    static int encryptProxyPassword(std::string& text);
    int decryptProxyPassword(std::string& value);

private:
    MemoryStore _cache;
};

} // namespace Cache
