#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "support/resume_repository.h"
#include "suspend_resume/cloud_meta_read.h"
#include "suspend_resume/local_meta_read.h"
#include "suspend_resume/suspend_meta_reader_chain.h"

using namespace resume_test;
using DedupAgent::BucketMetaResult;
using palisor::testing::expectError;
using palisor::testing::flipByte;

namespace {

constexpr uint8_t Stream = 3;

std::string fingerprintsIn(const BucketMetaResult& result)
{
    const auto& [bytes, chunkNum] = result.fingerprintResult;
    return {bytes.get(), size_t{chunkNum} * CHUNK_HASH_LENGTH};
}

std::vector<orvik::Path> sorted(std::list<orvik::Path> paths)
{
    std::vector<orvik::Path> all(paths.begin(), paths.end());
    std::sort(all.begin(), all.end());
    return all;
}

} // namespace

TEST(LocalMetaReadTest, GroupFailingItsInfoCrcAnswersEmptyUntilTheFileIsWholeAgain)
{
    ResumeRepository repo(Stream, 0, {});
    const PoolControl pc = repo.control();
    appendBuckets(pc, Stream, {{0, 40}, {1, 70}});
    const orvik::Path info = getBucketInfoPath(pc.getIndexPoolWritePath(), GroupID(Stream, 0));
    // A byte of the info slot table, which the header's CRC covers.
    flipByte(info.str(), BucketMeta::INFO_ALIGNED_HEADER_OFFSET + 1);

    DedupAgent::LocalMetaRead reader(GroupID(Stream, 0));
    EXPECT_FALSE(reader.read(pc, 0));
    EXPECT_FALSE(reader.read(pc, 1));
    flipByte(info.str(), BucketMeta::INFO_ALIGNED_HEADER_OFFSET + 1);
    const auto answer = reader.read(pc, 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(fingerprintsIn(*answer), fingerprintsOf({1, 70}));
    EXPECT_EQ(std::get<0>(answer->infoResult), Mode);
    EXPECT_EQ(std::get<1>(answer->infoResult), SessionId);
    EXPECT_EQ(std::get<2>(answer->infoResult), sampledOf({1, 70}));
    EXPECT_EQ(reader.getGroupId(), GroupID(Stream, 0));

    // No info file at all, and an empty slot of a whole file.
    EXPECT_FALSE(DedupAgent::LocalMetaRead(GroupID(Stream, 1024)).read(pc, 1024));
    EXPECT_FALSE(reader.read(pc, 2));
}

TEST(LocalMetaReadTest, CommittedGroupIsCheckedInThePoolAndAFingerprintFailurePropagates)
{
    ResumeRepository repo(Stream, 5, {});
    const PoolControl pc = repo.control();
    // The killed stream's appends after the commit point; the info file is changed in place.
    appendBuckets(pc, Stream, {{5, 40}, {6, 33}}, 1);
    DedupAgent::LocalMetaRead reader(GroupID(Stream, 6));
    const auto answer = reader.read(pc, 6);
    ASSERT_TRUE(answer);
    EXPECT_EQ(fingerprintsIn(*answer), fingerprintsOf({6, 33}, 1));

    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(pc.getIndexPoolWritePath().str())) {
        if (entry.path().extension() == ".fgp") {
            fs::remove(entry.path());
        }
    }
    EXPECT_ANY_THROW(DedupAgent::LocalMetaRead(GroupID(Stream, 0)).read(pc, 5));
}

TEST(LocalMetaReadTest, UncommittedFilesAreTheRegularFilesOfTheGroupFolder)
{
    ResumeRepository repo(Stream, 0, {});
    const PoolControl pc = repo.control();
    appendBuckets(pc, Stream, {{0, 40}, {1024, 40}});
    const GroupID group(Stream, 0);
    const orvik::Path& write = pc.getIndexPoolWritePath();
    // The folder of group 0 is the stream's folder: it also holds the folder of group 1024.
    const orvik::Path folder = orvik::Path(write).join(group.getRelPath().dirname());
    ASSERT_TRUE(fs::is_directory(getBucketInfoPath(write, GroupID(Stream, 1024)).dirname().str()));
    fs::create_symlink("/etc/passwd", orvik::Path(folder).join("2048.inf").str());

    EXPECT_EQ(sorted(DedupAgent::LocalMetaRead(group).collectUncommitFiles(pc)),
              sorted({getBucketInfoPath(write, group), getFingerprintPath(write, GroupSegID(group, 0))}));
    fs::remove_all(folder.str());
    EXPECT_ANY_THROW(DedupAgent::LocalMetaRead(group).collectUncommitFiles(pc));
}

TEST(CloudMetaReadTest, ReadsTheBackendCacheAndNeverAnswersEmpty)
{
    ResumeRepository repo(Stream, 0, {});
    repo.serverHolds({{7, 33}});
    DedupAgent::CloudMetaRead reader(repo.io(), GroupID(Stream, 7));
    const auto answer = reader.read(repo.control(), 7);
    ASSERT_TRUE(answer);
    EXPECT_EQ(fingerprintsIn(*answer), fingerprintsOf({7, 33}));
    EXPECT_EQ(std::get<2>(answer->infoResult), sampledOf({7, 33}));
    EXPECT_ANY_THROW(reader.read(repo.control(), 8));
    EXPECT_ANY_THROW(DedupAgent::CloudMetaRead(repo.io(), GroupID(Stream, 1024)).read(repo.control(), 1024));
}

namespace {

// Answers the buckets it was given, for the group it was made for.
class ScriptedReader : public DedupAgent::SuspendMetaReader {
public:
    ScriptedReader(const GroupID& group, std::set<uint64_t> answered) : _group(group), _answered(std::move(answered)) {}

    std::optional<BucketMetaResult> read(const PoolControl&, uint64_t bukId) override
    {
        if (_answered.count(bukId) == 0) {
            return std::nullopt;
        }
        return BucketMetaResult{BucketInfo{static_cast<uint32_t>(bukId), 0, {}, {}}, {nullptr, 0}};
    }
    GroupID getGroupId() const override { return _group; }

private:
    const GroupID _group;
    const std::set<uint64_t> _answered;
};

struct ChainScript {
    std::vector<std::set<uint64_t>> answeredByCreator;
    std::vector<size_t> calls;

    std::vector<DedupAgent::SuspendMetaReaderCreator> creators()
    {
        calls.assign(answeredByCreator.size(), 0);
        std::vector<DedupAgent::SuspendMetaReaderCreator> all;
        for (size_t i = 0; i < answeredByCreator.size(); ++i) {
            all.push_back([this, i](const PoolControl&, const std::shared_ptr<IoHelper>& io,
                                    const GroupID& group) -> std::unique_ptr<DedupAgent::SuspendMetaReader> {
                EXPECT_TRUE(io);
                ++calls[i];
                return std::make_unique<ScriptedReader>(group, answeredByCreator[i]);
            });
        }
        return all;
    }
};

uint32_t answerOf(DedupAgent::SuspendMetaReaderChain& chain, const PoolControl& pc, uint64_t bukId)
{
    const auto answer = chain.read(pc, bukId);
    return answer ? std::get<0>(answer->infoResult) : UINT32_MAX;
}

} // namespace

TEST(SuspendMetaReaderChainTest, CreatorsAreTriedInOrderAndAnAnsweringReaderKeepsItsGroup)
{
    ResumeRepository repo(Stream, 0, {});
    const PoolControl pc = repo.control();
    ChainScript script{{{1}, {2, 3}, {4, 1030}}, {}};
    DedupAgent::SuspendMetaReaderChain chain(repo.io(), Stream, script.creators());
    expectError<orvik::exception::Exception>([&] { chain.getGroupId(); }, "Reader is null");

    EXPECT_EQ(answerOf(chain, pc, 1), 1u);
    EXPECT_EQ(script.calls, (std::vector<size_t>{1, 0, 0}));
    EXPECT_EQ(answerOf(chain, pc, 2), 2u);
    EXPECT_EQ(script.calls, (std::vector<size_t>{1, 1, 0}));
    // The second creator's reader serves the group on; a miss goes on with the third.
    EXPECT_EQ(answerOf(chain, pc, 3), 3u);
    EXPECT_EQ(answerOf(chain, pc, 4), 4u);
    EXPECT_EQ(script.calls, (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(chain.getGroupId(), GroupID(Stream, 0));
    const std::string group0 = GroupID(Stream, 0).getRelPath().str();
    expectError<orvik::exception::Exception>([&] { chain.read(pc, 5); },
                                             "The creators is exhausted for group[" + group0 + "]");

    // Another group starts again from the first creator.
    EXPECT_EQ(answerOf(chain, pc, 1030), 1030u);
    EXPECT_EQ(script.calls, (std::vector<size_t>{2, 2, 2}));
    EXPECT_EQ(chain.getGroupId(), GroupID(Stream, 1024));
}

TEST(SuspendMetaReaderChainTest, ErrorsByMessage)
{
    ResumeRepository repo(Stream, 0, {});
    ChainScript script{{{1}}, {}};
    expectError<orvik::exception::Exception>(
        [&] { DedupAgent::SuspendMetaReaderChain(nullptr, Stream, script.creators()); }, "IoHelper is null.");
    expectError<orvik::exception::Exception>([&] { DedupAgent::SuspendMetaReaderChain(repo.io(), Stream, {}); },
                                             "Empty chain");

    const auto nothing = [](const PoolControl&, const std::shared_ptr<IoHelper>&,
                            const GroupID&) -> std::unique_ptr<DedupAgent::SuspendMetaReader> { return nullptr; };
    const std::string group = GroupID(Stream, 2048).getRelPath().str();
    DedupAgent::SuspendMetaReaderChain first(repo.io(), Stream, {nothing});
    expectError<orvik::exception::Exception>([&] { first.read(repo.control(), 2050); },
                                             "Reader is null for group[" + group + "]");
    auto creators = script.creators();
    creators.push_back(nothing);
    DedupAgent::SuspendMetaReaderChain second(repo.io(), Stream, creators);
    expectError<orvik::exception::Exception>([&] { second.read(repo.control(), 2050); },
                                             "Reader is null for group[" + group + "]");
}

TEST(SuspendMetaReaderChainTest, ResumeChainReadsEveryGroupFromTheBackendCache)
{
    ResumeRepository repo(Stream, 0, {});
    repo.serverHolds({{1023, 33}, {1024, 8}});
    DedupAgent::SuspendMetaReaderChain chain(repo.io(), Stream, DedupAgent::reader_factory());
    for (const Bucket& bucket : std::vector<Bucket>{{1023, 33}, {1024, 8}}) {
        const auto answer = chain.read(repo.control(), bucket.id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(fingerprintsIn(*answer), fingerprintsOf(bucket));
        EXPECT_EQ(chain.getGroupId(), GroupID(Stream, bucket.id));
    }
    EXPECT_ANY_THROW(chain.read(repo.control(), 1025));
}
