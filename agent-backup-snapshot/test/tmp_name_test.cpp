/*
 * Checks the generators for temporary names and random strings by drawing many values and testing
 * length, alphabet and distinctness. The name tests all go through the TmpNameGen singleton, one
 * of them from several threads at once, while the string tests call free functions. Randomness is
 * judged by counts whose chance of failing with a uniform generator is negligible.
 */
#include <Snapshot/platform/random_string.h>
#include <Snapshot/tmp-name-gen.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepts 10 digits, 26 lower-case letters, 26 upper-case letters and two signs, which makes the
// 64 characters counted below.
bool isNameChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Upper-case digits are refused, so the tests also fix the letter case of the output.
bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

TEST(TmpNameGen, NamesHaveEightAlphabetCharactersAndDiffer)
{
    auto& gen = Snapshot::TmpNameGen::getInstance();
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = gen.getTmpName();
        ASSERT_EQ(name.size(), 8u);
        for (char c : name) {
            ASSERT_TRUE(isNameChar(c)) << name;
            used.insert(c);
        }
        seen.insert(name);
    }
    // Eight characters out of 64 give 2^48 names, so even one repeat in 2000 draws is very
    // unlikely. The bound still tolerates one.
    EXPECT_GE(seen.size(), 1999u);
    // 16000 draws over a 64-character alphabet reach every character.
    EXPECT_EQ(used.size(), 64u);
}

TEST(TmpNameGen, PathIsPrefixDashName)
{
    const std::string path = Snapshot::TmpNameGen::getInstance().getTmpPath("abc");
    // Three characters of prefix, one dash and eight of name make 12.
    ASSERT_EQ(path.size(), 12u);
    EXPECT_EQ(path.substr(0, 4), "abc-");
    for (char c : path.substr(4)) {
        EXPECT_TRUE(isNameChar(c)) << path;
    }
}

TEST(TmpNameGen, ConcurrentDrawsStayDistinct)
{
    std::vector<std::vector<std::string>> names(4);
    std::vector<std::thread> threads;
    // Each thread appends to its own list, so the lists need no lock and the generator is the only
    // thing shared. The outer vector is sized beforehand, which keeps the captured references
    // valid.
    for (auto& list : names) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) {
                list.push_back(Snapshot::TmpNameGen::getInstance().getTmpName());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> all;
    for (const auto& list : names) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_GE(all.size(), 1999u);
}

TEST(RandomString, LengthsAndHexAlphabet)
{
    EXPECT_TRUE(Snapshot::Utils::randomString(0).empty());
    for (size_t n : {1u, 7u, 64u}) {
        const std::string text = Snapshot::Utils::randomString(n);
        ASSERT_EQ(text.size(), n);
        for (char c : text) {
            EXPECT_TRUE(isHexDigit(c)) << text;
        }
    }
    EXPECT_NE(Snapshot::Utils::randomString(32), Snapshot::Utils::randomString(32));
}

TEST(RandomString, UuidShape)
{
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = Snapshot::Utils::randomUuid();
        ASSERT_EQ(uuid.size(), 36u);
        int digits = 0;
        for (size_t k = 0; k < uuid.size(); ++k) {
            // The dashes split the text into groups of 8, 4, 4, 4 and 12, which leaves 36 - 4 = 32
            // hex digits.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(uuid[k], '-') << uuid;
            } else {
                EXPECT_TRUE(isHexDigit(uuid[k])) << uuid;
                ++digits;
            }
        }
        EXPECT_EQ(digits, 32);
    }
}
