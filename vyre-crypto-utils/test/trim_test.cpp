#include <gtest/gtest.h>

#include <string>

#include "vyre-crypto-utils/trim.h"

TEST(TrimTest, RemovesCLocaleSpaceAndNelNbspAtBothEndsOnly)
{
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r\x85\xA0", ""},
        {"  a b  ", "a b"},
        {"\xA0\x85value\r\n", "value"},
        {"in\xA0ner", "in\xA0ner"},
        {"\xC2\xA0x", "\xC2\xA0x"}, // only the single byte 0xA0 is trimmed, not its UTF-8 lead byte
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Utils::trim(c.input), c.expected);
        std::string inPlace = c.input;
        Utils::trim_(inPlace);
        EXPECT_EQ(inPlace, c.expected);
    }
}
