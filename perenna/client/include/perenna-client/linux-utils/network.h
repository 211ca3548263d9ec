// The host's own addresses and the classifier of numeric address texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Numeric IPv4 and IPv6 addresses of the interfaces in the system's order, without those whose text begins with
// "127.0.0.1"; empty (logged) when the interfaces cannot be read.
std::vector<std::string> getIpAddresses();

// The parsers below return 0 on success and -1 otherwise; `port` is -1 when the text gives none. A null text fails.
// ":" and a decimal number 0-65535, nothing else.
int parsePortSuffix(const char* text, int& port);
// Four dotted numbers 0-255, optionally followed by a port suffix.
int parseIPv4HostPort(const char* text, unsigned (&numbers)[4], int& port);
// Eight 16-bit groups, "::" for a run of zeros, an optional dotted IPv4 tail; bare or in brackets, and in brackets
// optionally followed by a port suffix. "::" alone is refused.
int parseIPv6HostPort(const char* text, uint16_t (&groups)[8], int& port);

// 1 for an IPv4 address (a port allowed), 2 for an IPv6 address, 0 otherwise; a zone suffix gives 0.
int getIpVersion(const std::string& text);
bool isIPv4Address(const std::string& text);
bool isIPv6Address(const std::string& text);
