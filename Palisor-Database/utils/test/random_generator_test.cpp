/*
 * Checks a random text generator whose flags select the character classes it may draw from. The
 * tests cover the allowed alphabet and length, the guarantee of one character from each class, and
 * the requests that have to fail.
 */
#include <kst-utils/random-generator.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

using KSTUtils::RandomGenerator;

namespace {

// True for an empty text as well, which is why the length is checked separately.
bool allIn(const std::string& text, const std::string& alphabet)
{
    return text.find_first_not_of(alphabet) == std::string::npos;
}

bool anyIn(const std::string& text, const std::string& alphabet)
{
    return text.find_first_of(alphabet) != std::string::npos;
}

const std::string kDigits = "0123456789";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kPunctuation = "!_";

} // namespace

TEST(KstRandomGenerator, DrawsOnlyFromTheSelectedClasses)
{
    const struct {
        int flags;
        size_t length;
        std::string alphabet;
    } cases[] = {
        {RandomGenerator::DIGIT | RandomGenerator::LOWERCASE, 10, kDigits + kLower},
        {RandomGenerator::DIGIT | RandomGenerator::UPPERCASE, 5, kDigits + kUpper},
        {RandomGenerator::PUNCTUATION, 8, kPunctuation},
        {RandomGenerator::ALL | RandomGenerator::LEASTONE, 20, kDigits + kLower + kUpper + kPunctuation},
    };
    RandomGenerator generator;
    for (const auto& row : cases) {
        // One generator serves all rows, so this also proves that setFlag replaces the earlier
        // flags: the second row must not contain the lowercase letters allowed by the first.
        const std::string text = generator.setFlag(row.flags).gen(row.length);
        EXPECT_EQ(text.size(), row.length) << row.flags;
        EXPECT_TRUE(allIn(text, row.alphabet)) << text;
    }
}

TEST(KstRandomGenerator, LeastOneHoldsEveryClassInAnyOrder)
{
    RandomGenerator generator;
    generator.setFlag(31);
    int digitFirst = 0;
    std::set<std::string> passwords;
    for (int i = 0; i < 200; ++i) {
        // Four characters for four classes leave no free place, so each class must appear exactly
        // once.
        const std::string text = generator.gen(4);
        ASSERT_EQ(text.size(), 4u);
        EXPECT_TRUE(anyIn(text, kDigits) && anyIn(text, kLower) && anyIn(text, kUpper) && anyIn(text, kPunctuation))
            << text;
        // With a fixed order this count would end at 0 or 200. If a digit comes first one time in
        // four, about 50 is expected, and missing both limits by chance is practically impossible.
        digitFirst += kDigits.find(text[0]) != std::string::npos ? 1 : 0;
        // Twenty characters make a repeat by chance negligible, which four would not.
        passwords.insert(generator.gen(20));
    }
    // The guaranteed characters are shuffled, and passwords do not repeat.
    EXPECT_GT(digitFirst, 0);
    EXPECT_LT(digitFirst, 200);
    EXPECT_EQ(passwords.size(), 200u);
}

TEST(KstRandomGenerator, RefusesImpossibleRequests)
{
    RandomGenerator generator;
    // Two characters cannot hold one of each of the four classes.
    EXPECT_THROW(generator.setFlag(31).gen(2), std::invalid_argument);
    // LEASTONE by itself selects no characters to draw from.
    EXPECT_THROW(generator.setFlag(RandomGenerator::LEASTONE).gen(10), std::invalid_argument);
    EXPECT_THROW(generator.setFlag(0).gen(1), std::invalid_argument);
    try {
        generator.setFlag(0).gen(1);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "parameter is invalid");
    }
    // Length 0 is valid as long as a class is selected.
    EXPECT_EQ(generator.setFlag(RandomGenerator::DIGIT).gen(0), "");
}
