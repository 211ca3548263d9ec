/*
 * Checks whether a text is an IPv4 or IPv6 address, optionally followed by a port, without
 * returning the parsed value. IPv4 fields and ports are read by hand with a digit limit, while
 * IPv6 is left to inet_pton.
 */
#include "perenna-client/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

// Reads 1 to `maxDigits` decimal digits at `text` into `value`; the position after them, or null.
const char* readNumber(const char* text, int maxDigits, unsigned long& value)
{
    value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9' && digits < maxDigits) {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        ++text;
        ++digits;
    }
    // A digit left over after the limit fails the read: "2555" with a limit of 3 is refused, not
    // read as 255.
    return digits == 0 || (*text >= '0' && *text <= '9') ? nullptr : text;
}

// An empty text, or ":" and a port.
bool isPortSuffix(const char* text)
{
    if (*text == '\0') {
        return true;
    }
    unsigned long port = 0;
    // Five digits give at most 99999, so the range check below sees the true value.
    const char* end = *text == ':' ? readNumber(text + 1, 5, port) : nullptr;
    return end != nullptr && *end == '\0' && port <= 65535;
}

} // namespace

bool isValidIPv4Address(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (*text != '.') {
                return false;
            }
            ++text;
        }
        unsigned long value = 0;
        text = readNumber(text, 3, value);
        if (text == nullptr || value > 255) {
            return false;
        }
    }
    return isPortSuffix(text);
}

bool isValidIPv6Address(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    std::string address = text;
    const char* rest = "";
    if (*text == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr) {
            return false;
        }
        address.assign(text + 1, close);
        rest = close + 1;
    }
    in6_addr parsed{};
    // Only the bracketed form can carry a port: "[::1]:443" splits into "::1" and ":443". The bare
    // "::" is refused, in brackets too.
    return address != "::" && ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1 && isPortSuffix(rest);
}
