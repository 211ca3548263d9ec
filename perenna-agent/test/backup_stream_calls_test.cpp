// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "stream.pb.h"
#include "support/backup_calls_fixture.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace {

namespace Stream = DedupEngine::Grpc::Backup::Stream;
using agent_test::krtDestination;
using agent_test::streamMethod;
using DedupAgent::Grpc::BackupApi;
using palisor::testing::expectError;
using palisor::testing::Outcome;

class BackupStreamCallsTest : public agent_test::BackupCallsFixture<agent_test::streamMethod> {};

TEST_F(BackupStreamCallsTest, CreateStreamSendsTheHexUuidAndAlignsTheResumeRange)
{
    struct Case {
        const char* name;
        std::optional<uint64_t> start, end, fid, offset;
        bool accepted;
    };
    const uint64_t startId = (uint64_t{3} << 40) | 10;
    const uint64_t endId = (uint64_t{3} << 40) | 12;
    const Case cases[] = {
        {"no resume info", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"both ends", startId, endId, 7, 8192, true},
        {"neither end, still a suspended file", std::nullopt, std::nullopt, 7, 0, true},
        {"only the end", std::nullopt, endId, std::nullopt, std::nullopt, false},
        {"only the start", startId, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream::CreateStream::Response response;
        response.set_stream_id(0x1203); // only the low 8 bits are a stream id
        response.set_avail_bucket_id(40);
        response.set_sequence_id(41);
        if (c.start || c.end || c.fid || c.offset) {
            auto* resume = response.mutable_resume_stream_info();
            if (c.start)
                resume->set_start_commit_addr_id(*c.start);
            if (c.end)
                resume->set_end_commit_addr_id(*c.end);
            if (c.fid)
                resume->set_suspend_fid(*c.fid);
            if (c.offset)
                resume->set_suspend_offset(*c.offset);
        }
        server.script(streamMethod("CreateStream"), {Outcome::reply(response)});
        if (!c.accepted) {
            expectError<orvik::exception::InvalidArgument>(
                [&] { api.createStream(std::string(16, '\xab'), std::nullopt); },
                "commit addr id existence [" + std::to_string(c.start ? 1 : 0) + ", " + std::to_string(c.end ? 1 : 0) +
                    "] not align.");
            continue;
        }
        const auto created = api.createStream(std::string(16, '\xab'), std::nullopt);
        EXPECT_EQ(created.streamId, 3);
        EXPECT_EQ(created.availBucketId, 40u);
        EXPECT_EQ(created.sequenceId, 41u);
        EXPECT_EQ(created.suspendCommitIdRange.has_value(), c.start.has_value());
        if (created.suspendCommitIdRange) {
            EXPECT_EQ(created.suspendCommitIdRange->getStartAddrId(), startId);
            EXPECT_EQ(created.suspendCommitIdRange->getEndAddrId(), endId);
        }
        EXPECT_EQ(created.suspendFid, c.fid);
        EXPECT_EQ(created.suspendOffset, c.offset);
    }
    const auto sent = lastRequest<Stream::CreateStream::Request>("CreateStream");
    std::string hexUuid;
    for (int i = 0; i < 16; ++i) {
        hexUuid += "ab";
    }
    EXPECT_EQ(sent.local_repo_uuid(), hexUuid);
    EXPECT_FALSE(sent.has_data_key_id());

    server.script(streamMethod("CreateStream"), {Outcome::reply(Stream::CreateStream::Response())});
    api.createStream("\x01\xfe", 0);
    const auto withKey = lastRequest<Stream::CreateStream::Request>("CreateStream");
    EXPECT_EQ(withKey.local_repo_uuid(), "01fe");
    EXPECT_TRUE(withKey.has_data_key_id());
    EXPECT_EQ(withKey.data_key_id(), 0u);
}

TEST_F(BackupStreamCallsTest, OpenForWriteSendsTargetInfoOnlyWhenOneOfItsPartsIsSet)
{
    Stream::OpenFile::Response opened;
    opened.set_file_id(12);
    server.setStanding(streamMethod("OpenFile"), Outcome::reply(opened));
    struct Case {
        orvik::TargetInfo target;
        bool sent;
    };
    for (const Case& c : {Case{{"", ""}, false}, Case{{"", "disk-1"}, true}, Case{{"volume", "disk-1"}, true}}) {
        SCOPED_TRACE(c.target.targetId);
        EXPECT_EQ(api.openForWrite("/vol/disk.img", "/vol/prev.img", 5, c.target, std::nullopt).file_id(), 12u);
        const auto sent = lastRequest<Stream::OpenFile::Request>("OpenFile");
        EXPECT_EQ(sent.has_target_info(), c.sent);
        EXPECT_EQ(sent.target_info().target_id(), c.target.targetId);
        EXPECT_EQ(sent.path(), "/vol/disk.img");
        EXPECT_EQ(sent.reference_path(), "/vol/prev.img");
        EXPECT_EQ(sent.charged_by(), "transfer");
        EXPECT_EQ(sent.extra_flag(), 5u);
        EXPECT_FALSE(sent.has_default_chain_id());
        EXPECT_FALSE(sent.has_connection_id());
    }
    EXPECT_EQ(api.resume("/vol/disk.img", ""), 12u);
    const auto resumed = lastRequest<Stream::OpenFile::Request>("OpenFile");
    EXPECT_FALSE(resumed.has_target_info());
    EXPECT_EQ(resumed.reference_path(), "");
    api.openForWrite("/a", "", 0, {}, std::string("chain-4"));
    EXPECT_EQ(lastRequest<Stream::OpenFile::Request>("OpenFile").default_chain_id(), "chain-4");
}

Stream::ChunkMap dataMap(uint64_t offset)
{
    Stream::ChunkMap map;
    map.set_is_zero(false);
    map.set_offset(offset);
    map.set_counts(0x10003); // only the low 16 bits count for a data map
    map.set_repeat(1);
    map.set_is_inherited(true);
    map.mutable_addr()->set_id((uint64_t{2} << 40) | 9);
    map.mutable_addr()->set_index(4);
    return map;
}

TEST_F(BackupStreamCallsTest, CompositionAnswersNeedEveryPresenceFieldOfTheirKind)
{
    EXPECT_THROW(api.readCompositions(1, 0, 0, 10, 5), orvik::exception::InvalidArgument);
    expectError<orvik::exception::InvalidArgument>([&] { api.readCompositions(1, 0, 4096, 10, 0); },
                                                   "invalid len[4096] or maxChunkCounts[0]");
    EXPECT_TRUE(server.calls().empty());

    struct Case {
        const char* name;
        std::function<void(Stream::ChunkMap&)> change;
        std::optional<std::string> missing;
    };
    const Case cases[] = {
        {"complete data map", [](Stream::ChunkMap&) {}, std::nullopt},
        {"zero map needs no address or repeat",
         [](Stream::ChunkMap& m) {
             m.set_is_zero(true);
             m.clear_repeat();
             m.clear_addr();
         },
         std::nullopt},
        {"data map without repeat", [](Stream::ChunkMap& m) { m.clear_repeat(); }, "repeat"},
        {"data map without address", [](Stream::ChunkMap& m) { m.clear_addr(); }, "addr"},
        {"address without index", [](Stream::ChunkMap& m) { m.mutable_addr()->clear_index(); }, "index"},
        {"no inherit flag", [](Stream::ChunkMap& m) { m.clear_is_inherited(); }, "is_inherited"},
        {"no offset", [](Stream::ChunkMap& m) { m.clear_offset(); }, "offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream::ReadReferenceCompositions::Response response;
        *response.add_compositions() = dataMap(0);
        c.change(*response.add_compositions() = dataMap(8 * 4096));
        response.set_end_offset(16 * 4096);
        response.set_data_size(0);
        server.script(streamMethod("ReadReferenceCompositions"), {Outcome::reply(response)});
        if (c.missing) {
            expectError<orvik::exception::InvalidArgument>([&] { api.readCompositions(7, 0, 4096, 0, 9); },
                                                           "member [" + *c.missing + "] doesn't exist");
            continue;
        }
        const auto read = api.readCompositions(7, 0, 4096, 0, 9);
        ASSERT_EQ(read.chunkMaps.size(), 2u);
        EXPECT_EQ(read.endOffset, 16u * 4096);
        EXPECT_EQ(read.dataSize, 0u);
        const auto& first = read.chunkMaps.front();
        EXPECT_FALSE(first.isZero());
        EXPECT_EQ(first.getAddress().getAddrID(), (uint64_t{2} << 40) | 9);
        EXPECT_EQ(first.getAddress().getChunkIdx(), 4);
        EXPECT_EQ(first.getRepeat(), 1);
        EXPECT_EQ(first.getLength(), 6u);
        EXPECT_TRUE(first.isInherit());
    }
    const auto sent = lastRequest<Stream::ReadReferenceCompositions::Request>("ReadReferenceCompositions");
    EXPECT_TRUE(sent.has_file_id() && sent.has_offset() && sent.has_length() && sent.has_max_data_size() &&
                sent.has_max_chunks());

    // A clone answer needs its end offset but no data size.
    Stream::Clone::Response cloned;
    *cloned.add_compositions() = dataMap(0);
    server.script(streamMethod("Clone"), {Outcome::reply(cloned)});
    expectError<orvik::exception::InvalidArgument>([&] { api.clone({}); }, "member [end_offset] doesn't exist");
    cloned.set_end_offset(4096);
    server.script(streamMethod("Clone"), {Outcome::reply(cloned)});
    EXPECT_EQ(api.clone({}).chunkMaps.size(), 1u);
}

TEST_F(BackupStreamCallsTest, CheckpointSendsAscendingIdsAndRefusesAStreamIdBeyondEightBits)
{
    Stream::Checkpoint::Response answer;
    auto* commit = answer.add_commit_infos();
    commit->set_stream_id(3);
    commit->set_commit_id(90);
    server.script(streamMethod("Checkpoint"), {Outcome::reply(answer)});
    EXPECT_EQ(api.checkpoint({3, 1}).commit_infos(0).commit_id(), 90u);
    const auto sent = lastRequest<Stream::Checkpoint::Request>("Checkpoint");
    ASSERT_EQ(sent.stream_id_list_size(), 2);
    EXPECT_EQ(sent.stream_id_list(0), 1u);
    EXPECT_EQ(sent.stream_id_list(1), 3u);

    answer.add_commit_infos()->set_stream_id(256);
    server.script(streamMethod("Checkpoint"), {Outcome::reply(answer)});
    const std::string what = palisor::testing::messageOf<orvik::exception::Exception>([&] { api.checkpoint({1}); });
    EXPECT_NE(what.find("invalid stream_id from multi-stream checkpoint["), std::string::npos);
    EXPECT_NE(what.find("\"stream_id\":256"), std::string::npos);
}

TEST_F(BackupStreamCallsTest, BucketExtentAnswersMustMatchTheIdsAsked)
{
    const auto mapping = [](uint64_t id, const std::string& bits) {
        Stream::QueryBucketExtentSet::Response::BucketExtentSetMapping m;
        m.set_bucket_address_id(id);
        m.set_bucket_extent_set_string(bits);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<Stream::QueryBucketExtentSet::Response::BucketExtentSetMapping> answer;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"prefetch may be missing", {mapping(5, "101"), mapping(6, "1")}, std::nullopt},
        {"first answer of an id wins", {mapping(5, "101"), mapping(5, "010")}, std::nullopt},
        {"an id not asked", {mapping(5, "101"), mapping(8, "1")}, "Redundant bucketAddressId [8]"},
        {"an accessing id unanswered", {mapping(6, "1"), mapping(7, "1")}, "Unhandled bucketAddressId [5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream::QueryBucketExtentSet::Response response;
        for (const auto& m : c.answer) {
            *response.add_bucket_extent_set_mappings() = m;
        }
        server.script(streamMethod("QueryBucketExtentSet"), {Outcome::reply(response)});
        if (c.error) {
            expectError<orvik::exception::Exception>([&] { api.queryBucketExtentSet({5}, {6, 7}); }, *c.error);
            continue;
        }
        const auto sets = api.queryBucketExtentSet({5}, {6, 7});
        ASSERT_TRUE(sets.contains(5));
        EXPECT_TRUE(sets.at(5).test(0));
        EXPECT_FALSE(sets.at(5).test(1));
        EXPECT_TRUE(sets.at(5).test(2));
        EXPECT_EQ(sets.at(5).count(), 2u);
        EXPECT_FALSE(sets.contains(7));
    }
    const auto sent = lastRequest<Stream::QueryBucketExtentSet::Request>("QueryBucketExtentSet");
    ASSERT_EQ(sent.perfetching_bucket_address_ids_size(), 2);
    EXPECT_EQ(sent.perfetching_bucket_address_ids(0), 6u);
}

TEST(BackupStreamGenerators, WriteFilesAndPreloadOffsetsAreBuiltFromTheirParts)
{
    const auto file =
        BackupApi::genWriteFile(4, "c2VnbWVudHM=", std::nullopt,
                                {{orvik::ChargeInfo::ByDedupSize, 0}, {orvik::ChargeInfo::ByTransferSize, 8192}});
    EXPECT_FALSE(file.has_eof_size());
    ASSERT_EQ(file.charge_info_size(), 2);
    EXPECT_EQ(file.charge_info(0).charge_type(), Stream::ChargeInfo::ByDedupSize);
    EXPECT_EQ(file.charge_info(1).offset(), 8192u);
    EXPECT_TRUE(BackupApi::genWriteFile(4, "", 0, {}).has_eof_size());

    std::vector<BackupApi::WriteFile_File> files{file, BackupApi::genWriteFile(5, "", 10, {})};
    const auto request = BackupApi::genWriteFileRequest(300, std::move(files));
    EXPECT_EQ(request.compressed_size(), 300u);
    ASSERT_EQ(request.files_size(), 2);
    EXPECT_EQ(request.files(1).file_id(), 5u);

    expectError<orvik::exception::InvalidArgument>([] { BackupApi::genUploadFileOffsetRequest(1, ""); },
                                                   "Preload Offset empty");
    const auto offsets =
        BackupApi::genUploadFileOffsetRequest(9, R"({"index":[[30,3]],"mft":[[20,2],[22,1]],"mount":[[10,1]]})");
    EXPECT_EQ(offsets.file_id(), 9u);
    ASSERT_EQ(offsets.mount_size(), 1);
    ASSERT_EQ(offsets.mft_size(), 2);
    ASSERT_EQ(offsets.index_size(), 1);
    EXPECT_EQ(offsets.mft(1).offset(), 22u);
    EXPECT_EQ(offsets.index(0).length(), 3u);
}

TEST_F(BackupStreamCallsTest, DeleteStreamSendsTheOneTokenOfTheDestination)
{
    server.setStanding(streamMethod("CloseStream"), Outcome::reply(Stream::CloseStream::Response()));
    BackupApi::DeleteStream(krtDestination(server.port()), true, nullptr);
    const auto sent = lastRequest<Stream::CloseStream::Request>("CloseStream");
    ASSERT_EQ(sent.stream_size(), 1);
    EXPECT_EQ(sent.stream(0), agent_test::StreamToken);
    EXPECT_TRUE(sent.is_suspended());
    const auto call = server.callsOf(streamMethod("CloseStream")).back();
    EXPECT_EQ(call.metadataValue("perennial_command_id"), std::nullopt);
    EXPECT_EQ(call.metadataValue("x_target_id"), std::nullopt);
}

} // namespace
