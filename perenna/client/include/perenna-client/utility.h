// Small stateless helpers of the service.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Utility {

// Platform types of getPlatformType.
inline constexpr int kPlatformNone = 0;
inline constexpr int kPlatformWindows = 1;
inline constexpr int kPlatformLinux = 2;
inline constexpr int kPlatformMac = 3;

// The notify address of the long poll: the server URL itself.
std::string toNotifyUrl(const std::string& serverUrl);
// The node name uname() reports; empty (logged) when it cannot be read.
std::string getSystemName();
// The node name without blanks, tabs, CR and LF at either end: the host name the server sees.
std::string getHostName();
// `out` = `source` with the first `pattern` replaced; -1 (out = source) when it does not occur. An empty pattern
// matches at the start.
int replaceFirst(const std::string& source, const std::string& pattern, const std::string& replacement,
                 std::string& out);
// The pieces between occurrences of a non-empty delimiter, in order, without empty pieces.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
// 1 Windows, 2 a Linux distribution, 3 macOS, 0 (logged unless empty) anything else.
int getPlatformType(const std::string& operatingSystem);
// Base64 of the SHA-256 of an elliptic-curve public key's DER form (PEM in); empty for any other text or key type.
std::string getPublicKeyPin(const std::string& publicKeyPem);
std::string getRootPath();
// Sleeps the whole count, also when a signal interrupts; through the core's sleep hook.
void sleepMilliseconds(int count);

// Creates each missing directory of `path` with exactly `mode` (the umask is not touched); 0 or -1. Directories
// made before a failure stay.
int createDirectories(const std::string& path, mode_t mode);
// Copies the content into a target created 0600 and never through a link, synced before it is closed; 0, -1, or -2
// when the target's file system is full or over quota. `mode` is not used.
int copyFile(const std::string& source, const std::string& target, mode_t mode);
// 0, or -1 (logged) when the tree cannot be removed.
int removeFolder(const std::string& path);
// Renames `path` to the first free name `path`.old_N (N from 0); 0 or -1.
int renameToOld(const std::string& path);

} // namespace Utility
