/*
 * Checks the small text helpers for splitting, trimming, formatting and byte order, together with
 * Base64 in both directions, mostly at their edge cases.
 */
#include <kst-utils/base64.h>
#include <kst-utils/strings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Pieces = std::vector<std::string>;

TEST(KstStrings, SplitByTextKeepsEmptyPiecesSplitByCharDropsTheTrailingOne)
{
    EXPECT_EQ(KSTUtils::split("a:b:", std::string(":")), (Pieces{"a", "b", ""}));
    // Empty input shows the difference too: splitting by text gives one empty piece, splitting by
    // char gives none.
    EXPECT_EQ(KSTUtils::split("", std::string(", ")), (Pieces{""}));
    EXPECT_EQ(KSTUtils::split("c1, c2", std::string(", ")), (Pieces{"c1", "c2"}));
    EXPECT_EQ(KSTUtils::split("a,b,", ','), (Pieces{"a", "b"}));
    EXPECT_EQ(KSTUtils::split(",a", ','), (Pieces{"", "a"}));
    EXPECT_EQ(KSTUtils::split("", ','), Pieces{});
}

TEST(KstStrings, TrimLowerFormatAndByteOrder)
{
    EXPECT_EQ(KSTUtils::trim("  \tabc \n", " \t\n"), "abc");
    EXPECT_EQ(KSTUtils::trim("   ", " "), "");
    EXPECT_EQ(KSTUtils::ToLower("TRUE Ab1"), "true ab1");
    EXPECT_EQ(KSTUtils::argReplace("/proc/%d/fd", 42), "/proc/42/fd");
    // Formatted output is cut at 4095 characters without an error.
    EXPECT_EQ(KSTUtils::argReplace("%s", std::string(5000, 'x').c_str()).size(), 4095u);
    EXPECT_EQ(KSTUtils::byteReverse(0x11223344u), 0x44332211u);
    EXPECT_EQ(KSTUtils::getSystemPathsSlash(), '/');
}

TEST(KstBase64, RoundTripsEveryLengthAndStopsAtAForeignCharacter)
{
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(KSTUtils::crypto::DecodeBase64(KSTUtils::crypto::EncodeBase64(bytes)), bytes) << i;
        // Growing by one byte per round covers all three padding cases, and the values include
        // zero and bytes above 127.
        bytes += static_cast<char>(i * 37);
    }
    EXPECT_EQ(KSTUtils::crypto::EncodeBase64(""), "");
    EXPECT_EQ(KSTUtils::crypto::EncodeBase64("ab"), "YWI=");
    // The space ends decoding without an error, so the valid group after it is dropped.
    EXPECT_EQ(KSTUtils::crypto::DecodeBase64("YWJj ZGVm"), "abc");
}
