#include <gtest/gtest.h>

#include <json/value.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/commit_info/commit_id_range.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

namespace {

class CommitFileTest : public ::testing::Test {
protected:
    CommitFileTest() : repository(orvik::Path(dir.path())) { fs::create_directories(write().str()); }

    orvik::Path data() const { return repository.getDataPath(); }
    orvik::Path write() const { return repository.getDataWritePath(); }
    orvik::Path inData(const std::string& rel) const { return orvik::Path(data()).join(rel); }
    std::string commitFile() const { return getCommitFilePath(write()).str(); }

    palisor::testing::TempDir dir;
    RepositoryAgent repository;
};

} // namespace

TEST(CommitItemTest, ByteFormRoundTripsAndShortFormsAreRefused)
{
    const CommitItem item(CommitType::Move, orvik::Path("a/b"));
    EXPECT_EQ(item.exportData(), std::string("\x02"
                                             "a/b"));
    const std::string bytes = item.exportData();
    const CommitItem parsed(bytes.data(), bytes.size());
    EXPECT_EQ(parsed.type, CommitType::Move);
    EXPECT_EQ(parsed.path, orvik::Path("a/b"));

    const CommitItem oneChar("\x07x", 2);
    EXPECT_EQ(static_cast<int>(oneChar.type), 7);
    EXPECT_EQ(oneChar.path, orvik::Path("x"));
    expectError<ex::InvalidArgument>([] { CommitItem("\x02", 1); }, "Invalid commit item data[1]");
}

TEST_F(CommitFileTest, SavedItemsLoadBackAbsoluteAndStoredRelative)
{
    CommitSet items{{CommitType::Move, orvik::Path(write()).join("Pool/3/1.buk")},
                    {CommitType::Unlink, orvik::Path(write()).join("sample.index")}};
    // Same path, other type: the set keeps the first one.
    items.insert({CommitType::Upload, orvik::Path(write()).join("sample.index")});
    SaveCommitInfo(repository, items);

    const CommitSet loaded = LoadCommitInfo(repository);
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded.begin()->path, orvik::Path(write()).join("Pool/3/1.buk"));
    EXPECT_EQ(loaded.rbegin()->type, CommitType::Unlink);
    const std::string stored = palisor::testing::readFile(commitFile());
    EXPECT_EQ(stored.substr(0, 4), "CoFL");
    EXPECT_NE(stored.find("@data_write/Pool/3/1.buk"), std::string::npos);
    EXPECT_EQ(stored.find(dir.path()), std::string::npos);
}

TEST_F(CommitFileTest, EmptySetIsAHeaderOnlyFileAndSavingReplacesTheOldOne)
{
    SaveCommitInfo(repository, {{CommitType::Move, orvik::Path(write()).join("x")}});
    SaveCommitInfo(repository, {});
    EXPECT_EQ(fs::file_size(commitFile()), 64U);
    EXPECT_TRUE(LoadCommitInfo(repository).empty());
}

TEST_F(CommitFileTest, ItemOutsideItsBaseFailsTheSaveAndLeavesAnUnreadableFile)
{
    const CommitSet items{{CommitType::Move, orvik::Path(write()).join("a")},
                          {CommitType::Move, orvik::Path(dir.path()).join("outside")}};
    expectError<ex::DedupEngine::DedupException>([&] { SaveCommitInfo(repository, items); },
                                                 "Invalid commit path[" + dir.path() + "/outside], [" + data().str() +
                                                     "]");
    EXPECT_THROW(LoadCommitInfo(repository), ex::DataCorrupt);
}

TEST_F(CommitFileTest, StoredPathsThatLeaveTheirBaseAreRefusedOnLoad)
{
    for (const std::string bad : {"../../etc/passwd", "/etc/passwd", "@data_write/../../x"}) {
        SCOPED_TRACE(bad);
        fs::remove(commitFile());
        VarRecordWrite writer(orvik::Path(commitFile()), std::make_unique<CommitFileHeader>(), CommitRecordBufferSize);
        const std::string record = CommitItem(CommitType::Move, orvik::Path(bad)).exportData();
        writer.write(record.data(), static_cast<uint32_t>(record.size()));
        writer.flush(false);
        EXPECT_THROW(LoadCommitInfo(repository), ex::DataCorrupt);
    }
}

TEST_F(CommitFileTest, MissingOrCutShortFileFailsToLoad)
{
    EXPECT_THROW(LoadCommitInfo(repository), ex::FileNotExist);
    SaveCommitInfo(repository, {{CommitType::Move, orvik::Path(write()).join("Pool/1.buk")}});
    fs::resize_file(commitFile(), fs::file_size(commitFile()) - 3);
    EXPECT_THROW(LoadCommitInfo(repository), ex::DataCorrupt);
}

TEST(ServerCommitFileTest, IndexFilesAreStoredRelativeToTheIndexTree)
{
    palisor::testing::TempDir data;
    palisor::testing::TempDir index;
    const ServerRepository repository(orvik::Path(data.path()), orvik::Path(index.path()));
    fs::create_directories(repository.getDataWritePath().str());
    const orvik::Path inf = orvik::Path(repository.getIndexRepoWritePath()).join("Pool/3/0/0.inf");
    const orvik::Path buk = orvik::Path(repository.getDataWritePath()).join("Pool/3/1.buk");
    SaveCommitInfo(repository, {{CommitType::Move, inf}, {CommitType::Move, buk}});
    const CommitSet loaded = LoadCommitInfo(repository);
    // The two temporary roots sort either way round.
    std::set<std::string> paths;
    for (const CommitItem& item : loaded) {
        paths.insert(item.path.str());
    }
    EXPECT_EQ(paths, (std::set<std::string>{buk.str(), inf.str()}));
    const std::string stored = palisor::testing::readFile(getCommitFilePath(repository.getDataWritePath()).str());
    EXPECT_NE(stored.find("@data_write/Pool/3/0/0.inf"), std::string::npos);
    EXPECT_EQ(stored.find(index.path()), std::string::npos);
}

TEST(CommitIdRangeTest, RangesAreCheckedAndSplit)
{
    const uint64_t stream3 = uint64_t{3} << 40;
    const CommitIdRange one(stream3 | 5, stream3 | 5);
    EXPECT_EQ(one.getStartStreamAndBucketId(), (std::pair<uint8_t, uint64_t>{3, 5}));
    EXPECT_EQ(CommitIdRange((uint64_t{7} << 40) | 9, (uint64_t{7} << 40) | 9).getEndStreamAndBucketId(),
              (std::pair<uint8_t, uint64_t>{7, 9}));
    // Bits 48..63 name no stream.
    EXPECT_NO_THROW(CommitIdRange(stream3 | 1, (uint64_t{1} << 50) | stream3 | 2));

    expectError<ex::InvalidArgument>([&] { CommitIdRange(stream3 | 5, stream3 | 4); },
                                     "startBuk[5] should <= endBuk[4], stream[3]");
    expectError<ex::InvalidArgument>([&] { CommitIdRange(uint64_t{1} << 40, (uint64_t{2} << 40) | 1); },
                                     "startAddrId[1099511627776] and endAddrId[2199023255553] should have the same "
                                     "streamID");

    CommitIdRange range(stream3 | 5, stream3 | 8);
    range.append(stream3 | 8);
    range.append(stream3 | 20);
    EXPECT_THROW(range.append(stream3 | 19), ex::InvalidArgument);
    EXPECT_EQ(range.getEndAddrId(), stream3 | 20);
    EXPECT_EQ(range.getStartAddrId(), stream3 | 5);
}

TEST(CommitIdRangeTest, LoadsFromJsonWithBothMembersOrNone)
{
    EXPECT_FALSE(CommitIdRange::LoadFromJson(std::nullopt));
    EXPECT_FALSE(CommitIdRange::LoadFromJson(orvik::fmt::to_json(R"({"other":1})")));
    const auto range = CommitIdRange::LoadFromJson(
        orvik::fmt::to_json(R"({"StartCommitAddrId":1099511627777,"EndCommitAddrId":1099511627780})"));
    ASSERT_TRUE(range);
    EXPECT_EQ(range->getEndStreamAndBucketId(), (std::pair<uint8_t, uint64_t>{1, 4}));
    const Json::Value onlyEnd = orvik::fmt::to_json(R"({"EndCommitAddrId":4})");
    expectError<ex::Exception>([&] { CommitIdRange::LoadFromJson(onlyEnd); },
                               "Invalid commit range [" + orvik::fmt::to_string(onlyEnd) + "]");
}
