// Where a request that carries credentials may go.
#pragma once

#include <string>

#include "perenna-client/protocol/http_types.h"

namespace Vyre::Http {

// "XAgentToken", "Cookie", "x-vyre-authorization", "Authorization", "X-Vyre-Token", "X-Auth-Token" or "pwd", in any
// letter case.
bool isCredentialHeader(const std::string& name);

// A credential header (by name, in any letter case) or a cookie.
bool carriesCredentials(const Request& request);

// Host and port of a URL in lower case ("host:port", the scheme's port when none is given); empty when it does
// not parse.
std::string authorityOf(const std::string& url);

// True when the URL is https, or goes to a literal loopback host, or the environment lets credentials travel in
// plaintext (logged).
bool mayCarryCredentials(const std::string& url);

} // namespace Vyre::Http
