// The stored connection record as the handlers read it: its device and account ids, or zeros when none is stored.
#pragma once

#include "perenna-client/protocol/connection_info.h"

inline ConnectionInfo loadStoredConnection()
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    return connection;
}
