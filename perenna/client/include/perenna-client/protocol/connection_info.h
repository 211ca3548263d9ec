// The stored connection and proxy records, kept as styled JSON under the key-value keys "connection" and
// "proxy_info", and the one mutex that every reader and writer of the pair holds.
#pragma once

#include "orvik/threads/annotated_mutex.h"
#include <cstdint>
#include <string>

struct ConnectionInfo {
    uint64_t device_id = 0;
    std::string username;
    std::string main_account_id;
    std::string account_type;
    std::string login_user;
    std::string email;
    int32_t backup_role = 0;
    std::string dp_name;
    std::string dp_ip;

    // Sets each field whose member is present; a text that is not a JSON object changes nothing.
    static void fromJson(ConnectionInfo& info, const std::string& text);
    static std::string toJsonString(const ConnectionInfo& info);
};

struct ProxyInfo {
    bool use_proxy = false;
    bool active_auth = false;
    std::string url;
    int32_t port = 0;
    std::string username;
    std::string password;

    static void fromJson(ProxyInfo& info, const std::string& text);
    static std::string toJsonString(const ProxyInfo& info);
};

orvik::threads::Mutex& getConnectionInfoMutex();

// 0 both loaded; -2 no connection stored: none, or a record that names no appliance (no device and no address), the
// connection record untouched and the proxy record loaded when a proxy is stored alone; -1 a key-value read failed.
// Not to be called with the mutex held.
int loadConnectionInfo(orvik::threads::Mutex& mutex, ConnectionInfo& connection, ProxyInfo& proxy);

class ConnectionInfoHelper {
public:
    // Stores both records under the mutex; -1 when a write fails.
    static int setConnectionInfo(orvik::threads::Mutex& mutex, const ConnectionInfo& connection,
                                 const ProxyInfo& proxy);
    // Stores the proxy of an agent that is not connected, with no connection record; -1 when a write fails.
    static int setProxyInfoAlone(orvik::threads::Mutex& mutex, const ProxyInfo& proxy);
};

// Stores empty texts under both keys; -1 when a write fails.
int resetConnectionInfo(orvik::threads::Mutex& mutex);
