/*
 * Makes random hex text from the kernel's getrandom call and joins such pieces with dashes into
 * the 8-4-4-4-12 layout of a UUID.
 */
#include "utility/random_string.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void fillRandom(std::vector<unsigned char>& bytes)
{
    // getrandom may return fewer bytes than asked for, or fail with EINTR on a signal, so the loop
    // goes on until the buffer is full; other errors throw.
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
    }
}

} // namespace

std::string generateRandomHexString(uint64_t length)
{
    // Each byte gives two digits, so every digit is uniform over the sixteen.
    std::vector<unsigned char> bytes((length + 1) / 2);
    fillRandom(bytes);
    std::string text;
    text.reserve(length);
    for (uint64_t i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i / 2];
        // Even positions take the high half of a byte, odd ones the low half: 0xa7 gives "a7". For
        // length 3 two bytes are drawn and the last low half stays unused.
        text.push_back(kHexDigits[i % 2 == 0 ? byte >> 4 : byte & 0x0f]);
    }
    return text;
}

std::string generateUuidString()
{
    return generateRandomHexString(8) + "-" + generateRandomHexString(4) + "-" + generateRandomHexString(4) + "-" +
           generateRandomHexString(4) + "-" + generateRandomHexString(12);
}
