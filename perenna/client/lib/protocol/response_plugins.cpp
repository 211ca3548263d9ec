#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/error_mapping.h"
#include "perenna-client/protocol/plugins.h"
#include "protocol/answer_member.h"

namespace Vyre {

void ErrorHandlePlugin::onResponse(const Http::Request& request, Http::Response& response)
{
    throwOnHttpStatus(response.code, request, response.data);
    throwOnForeignBody(request, response);
}

void GetAuthTokenPlugin::onResponse(const Http::Request& request, Http::Response& response)
{
    if (request.path != "/api/v1/tokens") {
        return;
    }
    // Without a token of its own the answer is not the sign-in's: the token stored before must not pass for it.
    const auto header = response.headers.find("x-vyre-authorization");
    if (header == response.headers.end() || header->second.empty()) {
        throwNotTheServersAnswer(request, response.code, "the header \"x-vyre-authorization\"");
    }
    CredentialStoreService::instance().set(CacheKey::AccessToken, header->second);
}

} // namespace Vyre
