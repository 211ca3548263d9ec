// The host's own addresses.
#pragma once

#include <string>
#include <vector>

// Numeric IPv4 and IPv6 addresses of the interfaces in the system's order, without those whose text begins with
// "127.0.0.1"; empty (logged) when the interfaces cannot be read.
std::vector<std::string> getIpAddresses();

// 1 for an IPv4 address (a port allowed), 2 for an IPv6 address, 0 otherwise; a zone suffix gives 0.
int getIpVersion(const std::string& text);
bool isIPv4Address(const std::string& text);
bool isIPv6Address(const std::string& text);
