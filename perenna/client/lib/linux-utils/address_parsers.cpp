/*
 * Parses IPv4 and IPv6 addresses with an optional port into numbers. sscanf splits the text, and a
 * hand-written reader expands the IPv6 groups around a "::". A dotted IPv4 tail is first rewritten
 * in hexadecimal, so that the IPv6 path sees a single notation. The parsers return 0 or -1, write
 * their outputs only on success, and report port -1 when the text names none.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "perenna-client/linux-utils/network.h"

namespace {

// Texts of 128 characters or more are no address.
constexpr size_t kMaxAddressText = 128;
// No valid field or port has more digits; longer runs would overflow the scanner's conversions.
constexpr size_t kMaxDigitRun = 5;

bool hasLongDigitRun(const char* text)
{
    size_t run = 0;
    for (; *text != '\0'; ++text) {
        run = (*text >= '0' && *text <= '9') ? run + 1 : 0;
        if (run > kMaxDigitRun) {
            return true;
        }
    }
    return false;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads one group of 1 to 4 hexadecimal digits at `text`; the position after it, or null.
const char* readGroup(const char* text, uint16_t& group)
{
    unsigned value = 0;
    int digits = 0;
    for (; hexValue(*text) >= 0; ++text) {
        if (++digits > 4) {
            return nullptr;
        }
        value = value * 16 + static_cast<unsigned>(hexValue(*text));
    }
    if (digits == 0) {
        return nullptr;
    }
    group = static_cast<uint16_t>(value);
    return text;
}

// Reads groups separated by single colons up to the end of the text or a "::"; sets `doubleColon` for the latter.
const char* readGroups(const char* text, uint16_t* groups, int room, int& count, bool& doubleColon)
{
    count = 0;
    doubleColon = false;
    // The loop ends in success only at the end of the text or at a "::". A ninth group, or a
    // single colon at the end as in "1:2:", gives null. For "fe80::1" it stores fe80 and returns
    // the position of "1".
    while (count < room) {
        text = readGroup(text, groups[count]);
        if (text == nullptr) {
            return nullptr;
        }
        ++count;
        if (*text == '\0') {
            return text;
        }
        if (text[0] != ':') {
            return nullptr;
        }
        if (text[1] == ':') {
            doubleColon = true;
            return text + 2;
        }
        ++text;
    }
    return nullptr;
}

// Collects the groups before the "::" in `head` and those after it in `tail`, then fills the gap
// with zeros. "2001:db8::1" has two head groups and one tail group, so groups 0, 1 and 7 are set
// and 2 to 6 are zero.
int parseIPv6Groups(const char* text, uint16_t (&groups)[8])
{
    uint16_t head[8] = {};
    int headCount = 0;
    bool doubleColon = false;
    if (text[0] == ':' && text[1] == ':') {
        text += 2;
        doubleColon = true;
    } else {
        text = readGroups(text, head, 8, headCount, doubleColon);
        if (text == nullptr) {
            return -1;
        }
        if (!doubleColon) {
            if (headCount != 8) {
                return -1;
            }
            std::memcpy(groups, head, sizeof groups);
            return 0;
        }
    }
    uint16_t tail[8] = {};
    int tailCount = 0;
    if (*text != '\0') {
        bool second = false;
        // The tail may use only the room the head left, and a second "::" is refused because the
        // size of each gap would be ambiguous.
        text = readGroups(text, tail, 8 - headCount, tailCount, second);
        if (text == nullptr || second || *text != '\0') {
            return -1;
        }
    }
    const int total = headCount + tailCount;
    // The "::" has to stand for at least one group, hence at most 7 written ones. A total of 0 is
    // the bare "::", which is refused.
    if (total < 1 || total > 7) {
        return -1;
    }
    std::memset(groups, 0, sizeof groups);
    std::memcpy(groups, head, sizeof(uint16_t) * static_cast<size_t>(headCount));
    std::memcpy(groups + 8 - tailCount, tail, sizeof(uint16_t) * static_cast<size_t>(tailCount));
    return 0;
}

// Rewrites a dotted IPv4 tail as two hexadecimal groups; false when the text is too long.
bool normalizeEmbeddedIPv4(const char* text, char (&out)[kMaxAddressText])
{
    const size_t length = std::strlen(text);
    if (length >= kMaxAddressText) {
        return false;
    }
    // `out` starts as a plain copy, so the early returns below hand back the text unchanged when
    // it has no dotted tail.
    std::memcpy(out, text, length + 1);
    const char* bracket = std::strrchr(text, ']');
    const size_t end = bracket != nullptr ? static_cast<size_t>(bracket - text) : length;
    const std::string head(text, end);
    const size_t colon = head.rfind(':');
    if (colon == std::string::npos) {
        return true;
    }
    const std::string dotted = head.substr(colon + 1);
    unsigned numbers[4] = {};
    int port = 0;
    if (parseIPv4HostPort(dotted.c_str(), numbers, port) != 0 || port != -1) {
        return true;
    }
    char groups[16] = {};
    std::snprintf(groups, sizeof groups, "%x%02x:%x%02x", numbers[0], numbers[1], numbers[2], numbers[3]);
    const std::string rewritten = head.substr(0, colon + 1) + groups + std::string(text + end);
    if (rewritten.size() >= kMaxAddressText) {
        return false;
    }
    std::memcpy(out, rewritten.c_str(), rewritten.size() + 1);
    return true;
}

} // namespace

int parsePortSuffix(const char* text, int& port)
{
    if (text == nullptr || hasLongDigitRun(text)) {
        return -1;
    }
    int value = -1;
    char rest[33] = {};
    // Exactly one conversion may succeed: a second one means that text follows the number, so
    // ":80x" is refused.
    if (std::sscanf(text, ":%d%32s", &value, rest) != 1 || value < 0 || value > 65535) {
        return -1;
    }
    port = value;
    return 0;
}

int parseIPv4HostPort(const char* text, unsigned (&numbers)[4], int& port)
{
    if (text == nullptr || hasLongDigitRun(text)) {
        return -1;
    }
    unsigned values[4] = {};
    char rest[65] = {};
    const int items = std::sscanf(text, "%u.%u.%u.%u%64s", &values[0], &values[1], &values[2], &values[3], rest);
    if (items != 4 && items != 5) {
        return -1;
    }
    for (const unsigned value : values) {
        if (value > 255) {
            return -1;
        }
    }
    int parsedPort = -1;
    if (items == 5 && parsePortSuffix(rest, parsedPort) != 0) {
        return -1;
    }
    std::memcpy(numbers, values, sizeof values);
    port = parsedPort;
    return 0;
}

int parseIPv6HostPort(const char* text, uint16_t (&groups)[8], int& port)
{
    char normalized[kMaxAddressText] = {};
    if (text == nullptr || !normalizeEmbeddedIPv4(text, normalized)) {
        return -1;
    }
    char address[65] = {};
    char rest[65] = {};
    // One match means that nothing follows the address. Without brackets all the text belongs to
    // the address, so "2001:db8::1:443" ends in the group 443 and has no port.
    if (std::sscanf(normalized, "%64[0123456789abcdefABCDEF:]%64s", address, rest) == 1 ||
        std::sscanf(normalized, "[%64[0123456789abcdefABCDEF:]]%64s", address, rest) == 1) {
        if (parseIPv6Groups(address, groups) != 0) {
            return -1;
        }
        port = -1;
        return 0;
    }
    int parsedPort = -1;
    // The port is checked before the groups are parsed, so a bad port leaves `groups` untouched.
    // "[2001:db8::1]:443" arrives here and gives port 443.
    if (std::sscanf(normalized, "[%64[0123456789abcdefABCDEF:]]%64s", address, rest) != 2 ||
        parsePortSuffix(rest, parsedPort) != 0 || parseIPv6Groups(address, groups) != 0) {
        return -1;
    }
    port = parsedPort;
    return 0;
}
