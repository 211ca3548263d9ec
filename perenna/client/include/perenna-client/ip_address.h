// Syntax tests of numeric IP address texts as the service receives them in settings and server answers.
#pragma once

// Four decimal fields 0 to 255 joined by dots, optionally ":" and a port 0 to 65535.
bool isValidIPv4Address(const char* text);
// A numeric IPv6 address ("::" alone refused), bare or in brackets; the bracketed form may carry ":" and a port.
// A zone suffix ("%eth0") is refused.
bool isValidIPv6Address(const char* text);
