// A backup-server destination on the loopback interface, for helpers that read over the data channel.
#pragma once

#include <string>

#include "orvik/authinfo.h"

namespace dedup_test {

inline orvik::AuthInfo dataChannelDestination(orvik::AuthInfo::AuthType type, int port,
                                              const std::string& account = "remote-account")
{
    const orvik::AuthCredential credential("cred-token", "", "", "", "", "", std::nullopt, orvik::AzureEntraId{}, "",
                                           orvik::AuthCredential::CRED_TOKEN);
    orvik::AuthInfo::DestinationInfo destination;
    destination.type = type;
    destination.address = "127.0.0.1";
    destination.grpcPort = std::to_string(port);
    destination.dataChannelPort = std::to_string(port);
    return orvik::AuthInfo(account, "session-token", credential, destination);
}

} // namespace dedup_test
