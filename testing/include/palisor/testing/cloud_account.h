// Credentials of a test cloud account.
#pragma once

#include <string>

#include "orvik/authinfo.h"

namespace palisor::testing {

// A cloud account's credentials: its SSO id of the given kind and its signing key.
inline orvik::AuthInfo cloudAccount(orvik::AuthCredential::CredentialType type, const std::string& privateKey,
                                    const std::string& accountId = "acct-1", const std::string& ssoId = "sso-1",
                                    const std::string& token = "tok-1")
{
    orvik::AuthInfo::DestinationInfo destination;
    destination.type = orvik::AuthInfo::VyreBackup;
    return orvik::AuthInfo(accountId, token,
                           orvik::AuthCredential("", ssoId, privateKey, "", "", "", std::nullopt, {}, "", type),
                           destination);
}

} // namespace palisor::testing
