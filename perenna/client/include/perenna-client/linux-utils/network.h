// The host's own addresses.
#pragma once

#include <string>
#include <vector>

// Numeric IPv4 and IPv6 addresses of the interfaces in the system's order, without those whose text begins with
// "127.0.0.1"; empty (logged) when the interfaces cannot be read.
std::vector<std::string> getIpAddresses();
