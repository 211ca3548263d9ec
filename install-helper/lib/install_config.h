// The install configuration that the installer leaves for the auto-login: one key=value per line.
#pragma once

#include <string>
#include <unordered_map>

using InstallConfig = std::unordered_map<std::string, std::string>;

// "/tmp/PalisorAgentInstallConfig".
std::string installConfigPath();

// Reads the file into `config`; false after a syslog line. Only a regular file owned by root that neither group
// nor others may write is read: any user could otherwise have the machine registered with their own manager.
bool loadConfigFromFile(const std::string& path, InstallConfig& config);
// One line: an empty line is skipped, a line without '=' or with an empty key fails; a non-empty value replaces
// what the key had.
bool parseLineToMap(const std::string& line, InstallConfig& config);
// `text` without leading and trailing blanks (the space character only).
std::string trimStringSpace(const std::string& text);
