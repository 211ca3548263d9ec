#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/random.h"

namespace {

std::string setOfSize(size_t size)
{
    std::string set;
    for (size_t i = 0; i < size; ++i) {
        set.push_back(static_cast<char>(i % 256));
    }
    return set;
}

} // namespace

TEST(RandomString, HasExactLengthAndOnlyCharactersOfTheSet)
{
    const std::vector<size_t> setSizes = {1, 3, 255, 256, 257, 1000};
    const std::vector<size_t> lengths = {0, 1, 255, 256, 257, 1000};
    for (size_t setSize : setSizes) {
        const std::string set = setOfSize(setSize);
        for (size_t length : lengths) {
            const std::string result = orvik::randomString(length, set);
            ASSERT_EQ(result.size(), length) << "set size " << setSize;
            for (char c : result) {
                ASSERT_NE(set.find(c), std::string::npos);
            }
        }
    }
    EXPECT_EQ(orvik::randomString(50, "x"), std::string(50, 'x'));
}

TEST(RandomString, EmptySetThrowsEvenForLengthZero)
{
    try {
        orvik::randomString(0, "");
        FAIL() << "no exception";
    } catch (const orvik::exception::InvalidArgument& error) {
        EXPECT_NE(std::string(error.what()).find("empty char_set"), std::string::npos) << error.what();
    }
}

// Positions are equally likely, so a character listed twice is drawn twice as often. Checked on both
// the byte-pool path (small set) and the bounded-draw path (set larger than 256). The bounds are
// more than six standard deviations wide.
TEST(RandomString, PositionsAreDrawnUniformly)
{
    const size_t draws = 30000;
    for (size_t copies : {1, 100}) {
        const std::string set = std::string(copies, 'a') + std::string(2 * copies, 'b');
        const std::string result = orvik::randomString(draws, set);
        const auto countA = std::count(result.begin(), result.end(), 'a');
        EXPECT_NEAR(static_cast<double>(countA), draws / 3.0, 500.0) << "set size " << set.size();
    }
    const std::string digits = "0123456789";
    const std::string result = orvik::randomString(draws, digits);
    for (char digit : digits) {
        EXPECT_NEAR(static_cast<double>(std::count(result.begin(), result.end(), digit)), draws / 10.0, 300.0) << digit;
    }
}

TEST(RandomUuid, IsCanonicalVersion4)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = orvik::randomUuid();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (size_t pos = 0; pos < uuid.size(); ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                ASSERT_EQ(uuid[pos], '-') << uuid;
            } else {
                ASSERT_NE(std::string("0123456789abcdef").find(uuid[pos]), std::string::npos) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomBlob, HasRequestedSizeAndDiffersBetweenCalls)
{
    EXPECT_TRUE(orvik::randomBlob(0).empty());
    EXPECT_EQ(orvik::randomBlob(16).size(), 16u);
    EXPECT_NE(orvik::randomBlob(32), orvik::randomBlob(32));

    std::string buffer(32, '\0');
    orvik::randomBlob(buffer.data(), buffer.size());
    EXPECT_NE(buffer, std::string(32, '\0'));
}

TEST(RandomInt, StaysWithinBoundsAndReachesBoth)
{
    EXPECT_EQ(orvik::randomInt(3, 3), 3);
    std::set<int> seen;
    for (int i = 0; i < 500; ++i) {
        const int value = orvik::randomInt(-2, 2);
        ASSERT_GE(value, -2);
        ASSERT_LE(value, 2);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 5u);
}
