// The unattended set-up of an installed agent: the administrator's configuration file, read at each start, either
// creates the connection (appliance login, then device creation) or moves an existing one to a preferred data-plane
// address; once applied it is renamed with ".bak".
#pragma once

#include <json/value.h>

#include <string>

struct ProxyInfo;

inline constexpr const char* kAgentConfigFile = "/usr/local/etc/PalisorAgentConfig";

// 0 when the connection was created or the preferred addresses applied, else -1 (the file stays).
int EditConfig();

// 0, or -1 for an empty path, a file that cannot be opened or an invalid line.
int parseConfigFile(const std::string& path, Json::Value& config);
// 0 for a line used or skipped, -1 for a line without "=" or with an empty key.
int parseConfigLine(const std::string& line, Json::Value& config);
std::string getConfigString(const Json::Value& config, const std::string& key);
// Stores the proxy settings beside the stored connection record; -1 without a stored record or when storing fails.
int setProxyInfo(const ProxyInfo& proxy);
