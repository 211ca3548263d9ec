#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/dir_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/data_key_reference.h"
#include "repository/data_key_writer.h"
#include "support/data_key_test_support.h"
#include "support/local_io.h"
#include "support/stored_file.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupEngine;
using data_key_test::keyBytes;
using data_key_test::keyRange;
using data_key_test::KeyRepo;
namespace engine_error = orvik::exception::DedupEngine;

std::vector<uint64_t> idsOf(const EncDataKeyList& keys)
{
    std::vector<uint64_t> ids;
    for (const DataKeyInfo& key : keys) {
        ids.push_back(key.id);
    }
    return ids;
}

std::vector<uint64_t> idRange(uint64_t first, uint64_t last)
{
    std::vector<uint64_t> ids;
    for (uint64_t id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

DataKeyHeader headerOf(const orvik::Path& drf)
{
    const orvik::ScopedFd fd(drf, O_RDONLY);
    return DataKeyHeader(fd, OpenAction::Read);
}

using Range = std::tuple<unsigned, uint64_t, unsigned>; // (stream, first bucket, count)

std::vector<Range> rangesOf(const orvik::Path& encDir, uint64_t fileId)
{
    std::vector<Range> ranges;
    for (const RangeRecord& record : getRangeRecords(encDir, fileId, localIo())) {
        ranges.emplace_back(record.getStreamID(), record.getBucketID(), record.getCount());
    }
    return ranges;
}

struct SplitCase {
    const char* name;
    uint64_t first;
    uint64_t last;
    // file id -> (key ids, createNewFile)
    std::map<uint64_t, std::pair<std::vector<uint64_t>, bool>> groups;
};

TEST(DataKeyWriterTest, SplitsRunsOfNewKeysIntoKeyFileGroups)
{
    const std::vector<SplitCase> cases = {
        {"across a file boundary", 126, 129, {{0, {{126, 127}, false}}, {1, {{128, 129}, true}}}},
        {"two files from slot 0", 0, 200, {{0, {idRange(0, 127), true}}, {1, {idRange(128, 200), true}}}},
        {"inside a file", 5, 6, {{0, {{5, 6}, false}}}},
        {"starting a file", 128, 128, {{1, {{128}, true}}}},
        {"three files", 127, 256, {{0, {{127}, false}}, {1, {idRange(128, 255), true}}, {2, {{256}, true}}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<uint64_t, KeyFileCtx> fileCtx;
        split_keys_to_file_group(keyRange(c.first, c.last), fileCtx);
        ASSERT_EQ(fileCtx.size(), c.groups.size());
        for (const auto& [fileId, expected] : c.groups) {
            const KeyFileCtx& ctx = fileCtx.at(fileId);
            EXPECT_EQ(idsOf(ctx.newKeys), expected.first) << "file " << fileId;
            EXPECT_EQ(ctx.createNewFile, expected.second) << "file " << fileId;
            EXPECT_TRUE(ctx.isAddOrUpdateKey);
            EXPECT_TRUE(ctx.updatedKeys.empty());
        }
    }
}

TEST(DataKeyWriterTest, GroupingKeepsUpdatedKeysAndRangesOfAContext)
{
    std::map<uint64_t, KeyFileCtx> fileCtx;
    fileCtx.emplace(0, KeyFileCtx({}, keyRange(1, 1), {RangeRecord(1, 10, 2)}, false, false));
    split_keys_to_file_group(keyRange(5, 6), fileCtx);
    const KeyFileCtx& ctx = fileCtx.at(0);
    EXPECT_EQ(idsOf(ctx.newKeys), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(idsOf(ctx.updatedKeys), (std::vector<uint64_t>{1}));
    EXPECT_EQ(ctx.rangeRecords.size(), 1u);
    EXPECT_TRUE(ctx.isAddOrUpdateKey);
}

TEST(DataKeyWriterTest, RefusesNewKeysThatAreNotContinuousOrNotWholeKeys)
{
    for (const std::vector<uint64_t>& ids :
         {std::vector<uint64_t>{5, 7}, std::vector<uint64_t>{5, 5}, std::vector<uint64_t>{6, 5}}) {
        EncDataKeyList keys;
        for (const uint64_t id : ids) {
            keys.emplace_back(id, keyBytes(id));
        }
        std::map<uint64_t, KeyFileCtx> fileCtx;
        try {
            split_keys_to_file_group(keys, fileCtx);
            FAIL() << "accepted ids " << ids[0] << ", " << ids[1];
        } catch (const engine_error::DedupException& e) {
            EXPECT_NE(std::string(e.what()).find("key id not continuous"), std::string::npos) << e.what();
        }
    }

    EXPECT_THROW(DataKeyInfo(1, std::string(511, 'k')), engine_error::DedupException);
    EncDataKeyList shortKey = keyRange(3, 3);
    shortKey.front().data.pop_back();
    std::map<uint64_t, KeyFileCtx> fileCtx;
    EXPECT_THROW(split_keys_to_file_group(shortKey, fileCtx), engine_error::DedupException);
    DataKeyWriter writer("/nonexistent/enc", "/nonexistent/stage");
    EXPECT_THROW(writer.updateCommittedKey(shortKey), engine_error::DedupException);
}

TEST(DataKeyWriterTest, TakesOneNonEmptyListOfNewKeys)
{
    DataKeyWriter writer("/nonexistent/enc", "/nonexistent/stage");
    writer.addEncryptedKey({}); // an empty list does not count
    writer.addEncryptedKey(keyRange(0, 1));
    EXPECT_THROW(writer.addEncryptedKey(keyRange(2, 3)), engine_error::DedupException);
    EXPECT_THROW(writer.addEncryptedKey({}), engine_error::DedupException);
}

TEST(DataKeyWriterTest, RefusesCommittedKeysOfAKeyFileItCreates)
{
    DataKeyWriter writer("/nonexistent/enc", "/nonexistent/stage");
    writer.addEncryptedKey(keyRange(128, 130));
    EXPECT_THROW(writer.updateCommittedKey(keyRange(129, 129, 1)), engine_error::DedupException);
    EXPECT_NO_THROW(writer.updateCommittedKey(keyRange(5, 5, 1)));
}

TEST(DataKeyWriterTest, WritesNewKeyFilesWithKeysZerosAndParity)
{
    KeyRepo repo;
    const FileMovedList moves = repo.commit([](DataKeyWriter& writer) { writer.addEncryptedKey(keyRange(0, 200)); });

    for (const FileMoved& move : moves) {
        EXPECT_EQ(move.action, MoveFile::SAFE_RENAME) << move.dstPath;
    }
    EXPECT_EQ(moves.size(), 4u);
    EXPECT_EQ(modeOf(orvik::Path(repo.encDir).join("data_key")), 0700u);

    const std::string file1 = orvik::readFile(repo.keyFile(1));
    const size_t keyBytesInFile1 = 73 * ENC_DATA_KEY_SIZE;
    ASSERT_GT(file1.size(), DATA_ENTIRE_SIZE);
    for (uint64_t id = 128; id <= 200; ++id) {
        ASSERT_EQ(file1.substr((id - 128) * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE), keyBytes(id)) << id;
    }
    EXPECT_EQ(file1.find_first_not_of('\0', keyBytesInFile1), DATA_ENTIRE_SIZE);
    EXPECT_EQ(file1.substr(DATA_ENTIRE_SIZE, 2), "RD");

    const DataKeyHeader header = headerOf(repo.headerFile(1));
    EXPECT_EQ(header.getKeyStartIndex(), 73u);
    EXPECT_EQ(header.getKeyCrc(), orvik::crc32(0, file1.data(), keyBytesInFile1));
    EXPECT_EQ(header.getRecNum(), 0u);
    EXPECT_EQ(headerOf(repo.headerFile(0)).getKeyStartIndex(), 128u);

    for (const uint64_t fileId : {0, 1}) {
        EXPECT_EQ(modeOf(repo.keyFile(fileId)), 0600u);
        EXPECT_EQ(modeOf(repo.headerFile(fileId)), 0600u);
    }
}

TEST(DataKeyWriterTest, ParityOfTheKeyFileRepairsADamagedKey)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(128, 200));
    const orvik::Path keyFile = repo.keyFile(1);
    const uint64_t damaged = 40 * ENC_DATA_KEY_SIZE + 17;
    flipByte(keyFile, damaged);

    const orvik::ScopedFd fd(keyFile, O_RDONLY);
    const RedunReadFn readFn = [&fd](char* buf, size_t length, uint64_t offset) {
        return fd.pread(buf, length, offset);
    };
    const size_t dataSize = 73 * ENC_DATA_KEY_SIZE;
    const RecoverPatch patch =
        dataRecover(dataSize, headerOf(repo.headerFile(1)).getKeyCrc(), readFn, 0, readFn, DATA_ENTIRE_SIZE, keyFile);
    ASSERT_GT(patch.length, 0u);
    ASSERT_LE(patch.offset, damaged);
    ASSERT_GT(patch.offset + patch.length, damaged);
    EXPECT_EQ(patch.pData[damaged - patch.offset], keyBytes(128 + 40)[17]);
}

TEST(DataKeyWriterTest, AppendsAndReplacesKeysOfAStoredKeyFile)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    const FileMovedList moves = repo.commit([](DataKeyWriter& writer) {
        writer.addEncryptedKey(keyRange(10, 12));
        writer.updateCommittedKey(keyRange(3, 3, 1));
    });
    for (const FileMoved& move : moves) {
        EXPECT_EQ(move.action, MoveFile::FORCE_RENAME) << move.dstPath;
    }

    const std::string file0 = orvik::readFile(repo.keyFile(0));
    for (uint64_t id = 0; id <= 12; ++id) {
        EXPECT_EQ(file0.substr(id * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE), keyBytes(id, id == 3 ? 1 : 0)) << id;
    }
    const DataKeyHeader header = headerOf(repo.headerFile(0));
    EXPECT_EQ(header.getKeyStartIndex(), 13u);
    EXPECT_EQ(header.getKeyCrc(), orvik::crc32(0, file0.data(), 13 * ENC_DATA_KEY_SIZE));
}

TEST(DataKeyWriterTest, RefusesKeysThatDoNotFitTheStoredKeyCount)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    const std::vector<std::pair<const char*, std::function<void(DataKeyWriter&)>>> cases = {
        {"key start index inconsistent", [](DataKeyWriter& w) { w.addEncryptedKey(keyRange(11, 12)); }},
        {"key start index, expect [10]", [](DataKeyWriter& w) { w.updateCommittedKey(keyRange(10, 10)); }},
    };
    for (const auto& [message, fill] : cases) {
        SCOPED_TRACE(message);
        DataKeyWriter writer(repo.encDir, repo.newStageDir());
        fill(writer);
        try {
            writer.flush();
            FAIL() << "flush accepted the keys";
        } catch (const engine_error::DedupException& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(DataKeyWriterTest, RefusesKeysOutsideTheAreaOfTheirFile)
{
    KeyRepo repo;
    std::list<DataKeyTmpContext> written;
    EncDataKeyList keys = keyRange(0, 0);
    keys.emplace_back(7, keyBytes(7));
    keys.emplace_back(1, keyBytes(1));
    EXPECT_THROW(update_key_range_record_and_data(repo.encDir, repo.newStageDir(), 0,
                                                  KeyFileCtx(keys, {}, {}, true, true), written),
                 engine_error::DedupException);

    EncDataKeyList foreign = keyRange(128, 128);
    EXPECT_THROW(update_key_range_record_and_data(repo.encDir, repo.newStageDir(), 0,
                                                  KeyFileCtx(keyRange(0, 0), foreign, {}, true, true), written),
                 engine_error::DedupException);
    EXPECT_TRUE(written.empty());
}

TEST(DataKeyWriterTest, DetectsADamagedStoredKeyFileBeforeAppending)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    flipByte(repo.keyFile(0), 5 * ENC_DATA_KEY_SIZE);
    DataKeyWriter writer(repo.encDir, repo.newStageDir());
    writer.addEncryptedKey(keyRange(10, 10));
    EXPECT_THROW(writer.flush(), orvik::exception::DataCorrupt);
}

TEST(DataKeyWriterTest, CutsBucketReferencesIntoRecordsOfAtMost65535Buckets)
{
    KeyRepo repo;
    repo.commit([](DataKeyWriter& writer) {
        writer.addEncryptedKey(keyRange(0, 0));
        writer.addBucketReference(0, {3, 0, 131071});
        writer.addBucketReference(5, {1, 7, 9});
        writer.addBucketReference(0, {1, 7, 9}); // the same range once
        writer.addBucketReference(0, {2, 10, 10});
    });
    EXPECT_EQ(rangesOf(repo.encDir, 0),
              (std::vector<Range>{{1, 7, 2}, {3, 0, 65535}, {3, 65535, 65535}, {3, 131070, 1}}));

    DataKeyWriter writer(repo.encDir, repo.newStageDir());
    EXPECT_THROW(writer.addBucketReference(0, {1, 11, 10}), orvik::exception::InvalidArgument);
    EXPECT_THROW(writer.addBucketReference(0, {1, uint64_t{1} << 40, (uint64_t{1} << 40) + 1}),
                 orvik::exception::InvalidArgument);
}

TEST(DataKeyWriterTest, ReferencesAloneRewriteOnlyTheHeaderFile)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 3));
    const std::string keysBefore = orvik::readFile(repo.keyFile(0));

    const orvik::Path stage = repo.newStageDir();
    DataKeyWriter writer(repo.encDir, stage);
    writer.addBucketReference(2, {1, 10, 10}); // empty, still rewrites the .drf
    const DataKeyTempFile staged = writer.flush();

    const std::list<orvik::Path> commitFiles = staged.getCommitFile(repo.encDir, stage);
    EXPECT_EQ(commitFiles, (std::list<orvik::Path>{KeyRepo::headerFileIn(stage, 0)}));
    FileMovedList moves;
    staged.getFileMoved(repo.encDir, stage, moves);
    EXPECT_EQ(moves,
              (FileMovedList{FileMoved(KeyRepo::headerFileIn(stage, 0), repo.headerFile(0), MoveFile::FORCE_RENAME)}));
    EXPECT_FALSE(KeyRepo::keyFileIn(stage, 0).exists());
    data_key_test::applyMoves(moves);

    EXPECT_EQ(orvik::readFile(repo.keyFile(0)), keysBefore);
    const DataKeyHeader header = headerOf(repo.headerFile(0));
    EXPECT_EQ(header.getKeyStartIndex(), 4u);
    EXPECT_EQ(header.getKeyCrc(), orvik::crc32(0, keysBefore.data(), 4 * ENC_DATA_KEY_SIZE));
}

struct MergeCase {
    const char* name;
    std::vector<Range> stored;
    std::vector<Range> added;
    std::optional<std::vector<Range>> merged; // empty: the merge is refused
};

TEST(DataKeyWriterTest, MergesNewReferencesIntoStoredOnes)
{
    const std::vector<MergeCase> cases = {
        {"continues a stored range", {{1, 0, 10}}, {{1, 10, 5}}, std::vector<Range>{{1, 0, 15}}},
        {"leaves a gap", {{1, 0, 10}}, {{1, 12, 5}}, std::vector<Range>{{1, 0, 10}, {1, 12, 5}}},
        {"overlaps a stored range", {{1, 0, 10}}, {{1, 5, 5}}, std::nullopt},
        {"lies before a stored range", {{1, 20, 5}}, {{1, 0, 5}}, std::nullopt},
        {"lower stream first", {{2, 0, 10}}, {{1, 0, 5}}, std::vector<Range>{{1, 0, 5}, {2, 0, 10}}},
        {"join beyond one record",
         {{1, 0, 65535}},
         {{1, 65535, 10}},
         std::vector<Range>{{1, 0, 65535}, {1, 65535, 10}}},
        {"joins the range it continues",
         {{1, 0, 10}, {1, 20, 5}, {2, 0, 1}},
         {{1, 25, 5}, {3, 4, 1}},
         std::vector<Range>{{1, 0, 10}, {1, 20, 10}, {2, 0, 1}, {3, 4, 1}}},
        {"higher stream after", {{1, 0, 10}}, {{4, 0, 3}}, std::vector<Range>{{1, 0, 10}, {4, 0, 3}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyRepo repo;
        repo.commit([&](DataKeyWriter& writer) {
            writer.addEncryptedKey(keyRange(0, 0));
            for (const auto& [stream, bucket, count] : c.stored) {
                writer.addBucketReference(0, {static_cast<uint8_t>(stream), bucket, bucket + count});
            }
        });
        ASSERT_EQ(rangesOf(repo.encDir, 0), c.stored);

        const orvik::Path stage = repo.newStageDir();
        DataKeyWriter writer(repo.encDir, stage);
        for (const auto& [stream, bucket, count] : c.added) {
            writer.addBucketReference(0, {static_cast<uint8_t>(stream), bucket, bucket + count});
        }
        if (!c.merged) {
            EXPECT_THROW(writer.flush(), orvik::exception::DataCorrupt);
            continue;
        }
        const DataKeyTempFile staged = writer.flush();
        FileMovedList moves;
        staged.getFileMoved(repo.encDir, stage, moves);
        ASSERT_EQ(moves.size(), 1u);
        data_key_test::applyMoves(moves);
        EXPECT_EQ(rangesOf(repo.encDir, 0), *c.merged);
    }
}

TEST(DataKeyWriterTest, RefusesToCommitAKeyFilePairThatExists)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 1));
    const orvik::Path stage = repo.newStageDir();
    std::list<DataKeyTmpContext> written;
    update_key_range_record_and_data(repo.encDir, stage, 0, KeyFileCtx(keyRange(0, 0, 1), {}, {}, true, true), written);
    const DataKeyTempFile staged(written);
    try {
        staged.getCommitFile(repo.encDir, stage);
        FAIL() << "an existing key file pair was accepted";
    } catch (const engine_error::DedupException& e) {
        EXPECT_NE(std::string(e.what()).find("Key file exists[" + repo.keyFile(0).str() + "]"), std::string::npos)
            << e.what();
    }
}

} // namespace
