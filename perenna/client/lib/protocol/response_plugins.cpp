#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/error_mapping.h"
#include "perenna-client/protocol/plugins.h"

namespace Vyre {

void ErrorHandlePlugin::onResponse(const Http::Request& request, Http::Response& response)
{
    throwOnHttpStatus(response.code, request, response.data);
    throwOnWebPage(request, response);
}

void GetAuthTokenPlugin::onResponse(const Http::Request& request, Http::Response& response)
{
    if (request.path != "/api/v1/tokens") {
        return;
    }
    const auto header = response.headers.find("x-vyre-authorization");
    if (header != response.headers.end()) {
        CredentialStoreService::instance().set(CacheKey::AccessToken, header->second);
    }
}

} // namespace Vyre
