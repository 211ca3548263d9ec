// Instance start-up, shut-down and call breaks through the Oracle client interface.
#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <string>

// Instance operations that are not SQL: start-up, shut-down and breaking a running call.
namespace oracleoci {

inline constexpr unsigned int kStartupForce = 1;
inline constexpr unsigned int kStartupRestrict = 2;
inline constexpr unsigned int kShutdownImmediate = 3;
inline constexpr unsigned int kShutdownAbort = 4;
inline constexpr unsigned int kShutdownFinal = 5;

// Each throws InvalidArgument for a null session, and logs then rethrows the OracleError of a failed call.
void startupOracle(oracleclient::OracleSession* session, unsigned int flags, std::string pfile_path);
void shutdownOracle(oracleclient::OracleSession* session, unsigned int mode);
void SQLBreak(oracleclient::OracleSession* session);

} // namespace oracleoci
