// Points the process-wide API service at the management service's REST stand-in, trusting its test-made authority.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/store.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"

namespace palisor::testing {

// The stand-in's "127.0.0.1:<port>", now the service, key-service and link URLs; `end`, when given, is the sender's
// end flag, the process's end.
inline std::string connectApiTo(const LoopbackManagementRest& rest, const std::atomic<bool>* end = nullptr)
{
    auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
    sender->setCaFile(rest.caFile());
    sender->setEndFlag(end);
    const std::string address = "127.0.0.1:" + std::to_string(rest.port());
    Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0), ServiceUrls{address, address, address});
    return address;
}

// As above, signed in with `accessToken` from a credential store in memory.
inline std::string signInTo(const LoopbackManagementRest& rest, const std::string& accessToken = "access-token-1",
                            const std::atomic<bool>* end = nullptr)
{
    CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
    CredentialStoreService::instance().set(CacheKey::AccessToken, accessToken);
    return connectApiTo(rest, end);
}

} // namespace palisor::testing
