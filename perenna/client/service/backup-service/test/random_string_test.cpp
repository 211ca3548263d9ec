#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "utils/random_string.h"

namespace {

bool allHexDigits(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomString, LengthsAndAlphabet)
{
    EXPECT_EQ(generateRandomHexString(0), "");
    for (uint64_t length : {1U, 10U, 12U, 33U}) {
        const std::string text = generateRandomHexString(length);
        EXPECT_EQ(text.size(), length);
        EXPECT_TRUE(allHexDigits(text)) << text;
    }
}

TEST(RandomString, TwelveCharacterTextsDoNotRepeat)
{
    // The IVs of the credential cipher: a repeat under one key breaks it.
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(seen.insert(generateRandomHexString(12)).second) << "repeat after " << i << " draws";
    }
}

TEST(RandomString, EveryDigitIsDrawn)
{
    const std::string text = generateRandomHexString(4096);
    for (char digit : std::string("0123456789abcdef")) {
        EXPECT_NE(text.find(digit), std::string::npos) << digit;
    }
}

TEST(RandomString, UuidShape)
{
    const std::string uuid = generateUuidString();
    ASSERT_EQ(uuid.size(), 36U);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-') << i;
        } else {
            EXPECT_TRUE(allHexDigits(uuid.substr(i, 1))) << uuid;
        }
    }
    EXPECT_NE(generateUuidString(), uuid);
}

} // namespace
