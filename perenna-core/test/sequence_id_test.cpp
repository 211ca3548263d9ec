#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/util/sequence_id.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::SequenceIdUtility;
constexpr size_t npos = std::string::npos;

struct ParseCase {
    std::string text;
    size_t position;
    std::optional<uint64_t> id;
    std::string stripped;
};

TEST(SequenceIdUtilityTest, ParsesTheNumberAfterTheLastDot)
{
    const std::vector<ParseCase> cases = {
        {"data.5", 4, 5, "data"},
        {"data", npos, std::nullopt, "data"},
        {"data.x", npos, std::nullopt, "data.x"},
        {"data.", npos, std::nullopt, "data."},
        {"data.0x10", npos, std::nullopt, "data.0x10"},
        {"data.5x", npos, std::nullopt, "data.5x"},
        {"data.007", 4, 7, "data"},
        {"data.5.6", 6, 6, "data.5"},
        {"data.18446744073709551615", 4, std::numeric_limits<uint64_t>::max(), "data"},
        {"data.-1", 4, std::numeric_limits<uint64_t>::max(), "data"},
        {"data.+3", 4, 3, "data"},
        {"/a.5/b", npos, std::nullopt, "/a.5/b"},
        {"dir/bucket.12", 10, 12, "dir/bucket"},
        {".9", 0, 9, ""},
        {"data.18446744073709551616", npos, std::nullopt, "data.18446744073709551616"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = SequenceIdUtility::parseSequenceId(c.text);
        EXPECT_EQ(parsed.fileNameEndPosition, c.position);
        EXPECT_EQ(parsed.sequenceId, c.id);
        EXPECT_EQ(SequenceIdUtility::StripSequenceId(c.text, parsed), c.stripped);
    }
}

TEST(SequenceIdUtilityTest, AnInconsistentParseResultIsRefused)
{
    using Result = SequenceIdUtility::SequenceIdParseResult;
    try {
        Result(npos, 5);
        FAIL() << "an id without a position must be refused";
    } catch (const orvik::exception::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid non-nullopt sequenceId [5] with npos as fileNameEndPosition"),
                  std::string::npos)
            << e.what();
    }
    try {
        Result(3, std::nullopt);
        FAIL() << "a position without an id must be refused";
    } catch (const orvik::exception::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid nullopt sequenceId with fileNameEndPosition [3]"),
                  std::string::npos)
            << e.what();
    }
}

TEST(SequenceIdUtilityTest, ConcatAppendsDotAndDecimalId)
{
    EXPECT_EQ(SequenceIdUtility::concatSequenceId(Path("dir/data"), 0).str(), "dir/data.0");
    EXPECT_EQ(SequenceIdUtility::concatSequenceId(Path("dir/data.3"), 4).str(), "dir/data.3.4");
    EXPECT_EQ(SequenceIdUtility::concatSequenceId(Path("d"), std::numeric_limits<uint64_t>::max()).str(),
              "d.18446744073709551615");
}

class EnumFilesWithSequenceIdTest : public ::testing::Test {
protected:
    void touch(const std::string& name) { std::ofstream(dir / name) << name; }

    std::vector<std::pair<std::string, std::optional<uint64_t>>> enumerate(const std::string& base)
    {
        std::vector<std::pair<std::string, std::optional<uint64_t>>> found;
        orvik::enumFilesWithSequenceId(Path(dir / base), [&found](const Path& path, std::optional<uint64_t> id) {
            found.emplace_back(path.str(), id);
        });
        std::sort(found.begin(), found.end());
        return found;
    }

    palisor::testing::TempDir dir;
};

TEST_F(EnumFilesWithSequenceIdTest, ReportsTheBareNameAndEveryVersionOfThatStemOnly)
{
    for (const char* name : {"data", "data.1", "data.12", "data.x", "data.1.2", "database.3"}) {
        touch(name);
    }
    ASSERT_EQ(::mkdir((dir / "data.9").c_str(), 0755), 0);

    const std::vector<std::pair<std::string, std::optional<uint64_t>>> expected = {
        {dir / "data", std::nullopt}, {dir / "data.1", 1}, {dir / "data.12", 12}};
    EXPECT_EQ(enumerate("data"), expected);
}

TEST_F(EnumFilesWithSequenceIdTest, ABaseNameEndingInDigitsIsNeverItsOwnBareVersion)
{
    touch("log.2");
    touch("log.2.7");
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> expected = {{dir / "log.2.7", 7}};
    EXPECT_EQ(enumerate("log.2"), expected);
}

TEST_F(EnumFilesWithSequenceIdTest, ErrorsOfTheDirectoryAndOfTheCallbackReachTheCaller)
{
    EXPECT_THROW(enumerate("missing/data"), orvik::exception::FileNotExist);

    touch("data.1");
    touch("data.2");
    int calls = 0;
    EXPECT_THROW(orvik::enumFilesWithSequenceId(Path(dir / "data"),
                                                [&calls](const Path&, std::optional<uint64_t>) {
                                                    ++calls;
                                                    throw std::runtime_error("stop");
                                                }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}

} // namespace
