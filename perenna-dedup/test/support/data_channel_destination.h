// A backup-server destination on the loopback interface, for helpers that read over the data channel.
#pragma once

#include <string>

#include "orvik/authinfo.h"
#include "palisor/testing/server_destination.h"

namespace dedup_test {

inline orvik::AuthInfo dataChannelDestination(orvik::AuthInfo::AuthType type, int port,
                                              const std::string& account = "remote-account")
{
    return palisor::testing::serverDestination(type, "127.0.0.1", port, account, "session-token", "cred-token");
}

} // namespace dedup_test
