/*
 * Turns a valid seed into a damaged input by a few random edits. mutate copies the seed and lets
 * _mutateOnce change the copy one to three times, each edit working on the result of the one
 * before. Every choice is drawn from the generator kept in the object, so a result depends on the
 * calls made earlier, and adding or reordering draws changes the inputs that follow. An edit can
 * leave the string empty, so the next one must cope with that.
 */
#include "mutator.h"

#include <array>
#include <cstring>

namespace palisor::fuzz {

namespace {

// Values that sit on the edges readers have to check.
constexpr std::array<uint64_t, 12> ExtremeValues = {
    0, 1, 0x7f, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0xffffffff, 0x80000000, 0x7fffffffffffffff, 0xffffffffffffffff, 4096,
};
// Decimal texts at or past the 32-bit and 64-bit limits, then characters that upset quoting,
// nesting and line structure.
constexpr std::array<const char*, 9> ExtremeTexts = {
    "-1", "0", "18446744073709551615", "4294967296", "-9223372036854775808", "99999999999999999999", "\"", "{", "\n",
};

} // namespace

std::string Mutator::mutate(const std::string& seed)
{
    std::string bytes = seed;
    const uint64_t steps = 1 + _below(3);
    for (uint64_t i = 0; i < steps; ++i) {
        _mutateOnce(bytes);
    }
    return bytes;
}

void Mutator::_mutateOnce(std::string& bytes)
{
    switch (_below(6)) {
    case 0: {
        const uint64_t count = 1 + _below(8);
        // The check for an empty string is needed because _below(0) answers 0, which is no valid
        // position there.
        for (uint64_t i = 0; i < count && !bytes.empty(); ++i) {
            bytes[_below(bytes.size())] = static_cast<char>(_random());
        }
        break;
    }
    case 1: {
        const uint64_t value = ExtremeValues[_below(ExtremeValues.size())];
        // The width is 1, 2, 4 or 8 bytes, and a larger value loses its high bytes: 0x7fffffff at
        // width 2 writes ff ff.
        const size_t width = size_t{1} << _below(4);
        if (bytes.size() >= width) {
            // The + 1 lets the field end on the last byte: 10 bytes and width 4 give positions 0
            // to 6.
            const size_t at = _below(bytes.size() - width + 1);
            const bool bigEndian = _below(2) == 0;
            for (size_t i = 0; i < width; ++i) {
                // At width 4 the first byte takes shift 24 in big-endian order and shift 0 in
                // little-endian order.
                const size_t shift = 8 * (bigEndian ? width - 1 - i : i);
                bytes[at + i] = static_cast<char>(value >> shift);
            }
        }
        break;
    }
    case 2: {
        const std::string text = ExtremeTexts[_below(ExtremeTexts.size())];
        const size_t at = _below(bytes.size() + 1);
        // Near the end fewer bytes are replaced than inserted, so the input grows: "-1" at
        // position 4 of 5 bytes gives 6.
        bytes.replace(at, std::min(text.size(), bytes.size() - at), text);
        break;
    }
    case 3:
        bytes.resize(_below(bytes.size() + 1));
        break;
    case 4: {
        const uint64_t count = 1 + _below(64);
        for (uint64_t i = 0; i < count; ++i) {
            bytes.push_back(static_cast<char>(_random()));
        }
        break;
    }
    // Stands for the draw of 5. A position at the very end gives length 0 and leaves the input as
    // it was.
    default: {
        const size_t at = _below(bytes.size() + 1);
        const size_t length = std::min<size_t>(1 + _below(32), bytes.size() - at);
        if (_below(2) == 0) {
            bytes.erase(at, length);
        } else {
            bytes.insert(at, bytes.substr(at, length));
        }
        break;
    }
    }
}

} // namespace palisor::fuzz
