// The daemon of the agent service: it forks into the background, holds the single-instance pid file, serves the
// local command socket one connection at a time and stops in order on a stop signal.
#pragma once

#include <string>

inline constexpr const char* kPidFile = "/var/run/palisor-agent-service.pid";
inline constexpr const char* kServiceWorkingDir = "/opt/Zelmora/Palisor";
inline constexpr const char* kCommandSocket = "/tmp/zelmora-palisor-backupd.sock";
// The search path of the daemon and of every program it starts, whatever the launching shell's: host tools are run
// by name, and only root's system folders may supply them.
inline constexpr const char* kHostToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The exit status of `main`: 0 in the launching and the intermediate process and after an orderly stop, -1 after a
// failed start-up (a second instance included).
int runServiceDaemon();

// `text` with the quoted value after each secret member name replaced by asterisks: for requests that do not parse.
std::string maskSecretsInText(const std::string& text);
