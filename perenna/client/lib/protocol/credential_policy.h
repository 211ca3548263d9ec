// Where a request that carries credentials may go: the core's credential rule applied to a management request.
#pragma once

#include <string>

#include "orvik/transfer_agent/restclient/credential_rule.h"
#include "perenna-client/protocol/http_types.h"

namespace Vyre::Http {

using RestClient::authorityOf;
using RestClient::isCredentialHeader;

// A credential header (RestClient::isCredentialHeader) or a cookie.
bool carriesCredentials(const Request& request);

// True when the URL is https, or goes to a literal loopback host, or the environment lets credentials travel in
// plaintext (logged).
bool mayCarryCredentials(const std::string& url);

} // namespace Vyre::Http
