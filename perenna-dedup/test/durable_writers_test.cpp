#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "repository/file_move_record.h"
#include "repository/hot_index_file.h"
#include "repository/old_hot_index.h"
#include "support/agent_repository_test_support.h"
#include "support/local_io.h"
#include "support/var_record_test_support.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/repository/var_record_file_without_index.h"
#include "zelmdedup-engine/util/file_util.h"

using namespace DedupEngine;
using palisor::testing::DurableWriter;

namespace {

// One-byte records, so that any text is a whole number of them.
class ByteRecordHeader : public RecordN64Header {
public:
    ByteRecordHeader() : RecordN64Header(makeMagic("TsBy"), 0, 0) {}
    explicit ByteRecordHeader(const orvik::ScopedFd& fd)
        : RecordN64Header(fd, makeMagic("TsBy"), DefaultVersion(), OpenAction::Read)
    {}
    size_t getRecordLength() const override { return 1; }
    uint64_t getRecordStartOffset() const override { return IndexHeader::LENGTH; }

    static std::unique_ptr<RecordHeader> load(const orvik::ScopedFd& fd)
    {
        return std::make_unique<ByteRecordHeader>(fd);
    }
};

using VarHeader = var_record_test::TestHeader<VarRecordHeader, makeMagic("TsDv")>;

// The committed text of an appending writer's file: "" when there is none.
std::string committedText(const std::string& path, const std::function<std::string()>& read)
{
    return std::filesystem::exists(path) ? read() : std::string();
}

// The files the agent repository's cycles install in @data.
const std::vector<std::string> AgentTreeFiles = {"Pool/3/0/1.buk", "Pool/3/0/0.inf", "repo_cached_files",
                                                 "sample.index"};

// The one content every file of the tree holds, or how many contents it tears into.
std::string sharedContent(const orvik::Path& root)
{
    std::set<std::string> seen;
    for (const std::string& rel : AgentTreeFiles) {
        seen.insert(palisor::testing::readFile(root.str() + "/" + rel));
    }
    return seen.size() == 1 ? *seen.begin() : "torn: " + std::to_string(seen.size());
}

std::vector<std::string> namesIfAny(const orvik::Path& dir)
{
    return dir.exists() ? palisor::testing::namesIn(dir.str()) : std::vector<std::string>();
}

class DurableWritersTest
    : public palisor::testing::DurableWritersFixture<orvik::os::setIoFaultHook, orvik::setSleepHook> {
protected:
    RepositoryAgent agentRepository() const
    {
        const std::string root = dir / "repository";
        std::filesystem::create_directory(root);
        return agent_repo_test::createAgentRepository(root);
    }

    // A record file created in a write area and then moved onto its committed name, one text byte
    // per record: `create` makes the writer, `finish` flushes it, `open` iterates the committed file.
    template <typename Writer>
    DurableWriter createdRecordFile(const std::string& name, size_t recordLength,
                                    const std::function<void(Writer&)>& finish,
                                    const std::function<std::unique_ptr<RecordIterator>()>& open)
    {
        const std::string area = dir / "@data_write";
        const std::string committed = dir / name;
        std::filesystem::create_directories(area);
        return {name,
                [=](const std::string& content) {
                    const orvik::Path staged(area + "/" + name);
                    Writer writer(staged);
                    std::string record(recordLength, '\0');
                    for (const char c : content) {
                        record[0] = c;
                        writer.write(record.data(), record.size());
                    }
                    finish(writer);
                    try {
                        forceRename(staged, orvik::Path(committed));
                    } catch (...) {
                        // A commit that fails discards the write area: this file is its owner's.
                        std::filesystem::remove(staged.str());
                        throw;
                    }
                },
                [=] {
                    std::string text;
                    if (!std::filesystem::exists(committed)) {
                        return text;
                    }
                    for (const auto records = open(); !records->isEnd(); records->advance()) {
                        text += records->data()[0];
                    }
                    return text;
                },
                [=] { return palisor::testing::namesIn(area); }, true,
                // A crashed backup's write area is discarded before the next one.
                [=] {
                    std::filesystem::remove_all(area);
                    std::filesystem::create_directories(area);
                },
                // The write area's files are made durable by the repository's commit.
                true};
    }
};

TEST_F(DurableWritersTest, RenameWriteReplacesWholeOrNotAtAll)
{
    const std::string path = dir / "key";
    expectDurable({"rename write",
                   [&](const std::string& content) {
                       renameWrite(
                           orvik::Path(path), O_WRONLY | O_CREAT | O_TRUNC,
                           [&](orvik::ScopedFd& fd) { fd.write(content.data(), content.size()); }, 0600);
                   },
                   [&] { return palisor::testing::readFile(path); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"key"}); }});
}

// A record under its name is whole; one that failed or was killed blocks no later record.
TEST_F(DurableWritersTest, MoveRecordIsWholeOrAbsent)
{
    const orvik::Path area(dir.path());
    expectDurable(
        {"move record",
         [&](const std::string& content) {
             if (FileMoveRecordRead::exist(area)) {
                 FileMoveRecordWrite::removeRecordFile(area);
             }
             if (!content.empty()) {
                 FileMoved moved;
                 moved.srcPath = content;
                 moved.dstPath = "dst";
                 FileMoveRecordWrite::write(area, {moved});
             }
         },
         [&] { return FileMoveRecordRead::exist(area) ? FileMoveRecordRead::listAll(area).front().srcPath : ""; },
         [&] { return palisor::testing::namesIn(dir.path(), {MOVE_FILE_NAME}); }, true});
}

// An append that failed or was killed before its header is cut off when the file is reopened.
// Each content after the first extends the one before, so every faulted write is an append.
TEST_F(DurableWritersTest, FixedRecordAppendKeepsWhatItsHeaderCovers)
{
    const std::string path = dir / "records";
    const auto read = [&] {
        RecordIterator records(orvik::Path(path), localIo(), ByteRecordHeader::load, 0);
        std::string text;
        for (; !records.isEnd(); records.advance()) {
            text += std::string(records.data(), 1);
        }
        return text;
    };
    expectDurable({"fixed record append",
                   [&](const std::string& content) {
                       const std::string current = committedText(path, read);
                       std::unique_ptr<RecordWrite> writer;
                       if (!current.empty() && content.starts_with(current)) {
                           writer = std::make_unique<RecordWrite>(orvik::Path(path), ByteRecordHeader::load, true);
                       } else {
                           std::filesystem::remove(path);
                           writer =
                               std::make_unique<RecordWrite>(orvik::Path(path), std::make_unique<ByteRecordHeader>());
                       }
                       for (size_t i = current.size() > content.size() ? 0 : current.size(); i < content.size(); ++i) {
                           writer->write(&content[i], 1);
                       }
                       writer->flush(true);
                   },
                   [&] { return committedText(path, read); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"records"}); }});
}

TEST_F(DurableWritersTest, VariableRecordAppendKeepsWhatItsHeaderCovers)
{
    const std::string path = dir / "var";
    const auto read = [&] {
        VarRecordIterator records(orvik::Path(path), 4096, VarHeader::load);
        std::string text;
        for (; !records.isEnd(); records.advance()) {
            text += records.data();
        }
        return text;
    };
    expectDurable({"variable record append",
                   [&](const std::string& content) {
                       const std::string current = committedText(path, read);
                       std::unique_ptr<VarRecordWrite> writer;
                       size_t from = 0;
                       if (!current.empty() && content.starts_with(current)) {
                           writer = std::make_unique<VarRecordWrite>(orvik::Path(path), VarHeader::load, 4096);
                           from = current.size();
                       } else {
                           std::filesystem::remove(path);
                           writer = std::make_unique<VarRecordWrite>(orvik::Path(path), VarHeader::fresh(), 4096);
                       }
                       if (from < content.size()) {
                           writer->write(content.data() + from, static_cast<uint32_t>(content.size() - from));
                       }
                       writer->flush(true);
                   },
                   [&] { return committedText(path, read); },
                   [&] { return palisor::testing::namesIn(dir.path(), {"var"}); }});
}

// A bucket replaced through its temporary file; a killed writer's temporary blocks no later one.
TEST_F(DurableWritersTest, BucketFileReplacesWholeOrNotAtAll)
{
    const orvik::Path pool(dir.path());
    const orvik::Path bucket = prepareBucketFilePath(pool, 0, 7);
    expectDurable({"bucket file",
                   [&](const std::string& content) {
                       FileBucketWriter writer(pool, 0, 7, std::nullopt);
                       writer.reserveHeaderSize(0);
                       writer.writeMetaData(content.data(), content.size());
                       writer.finish();
                   },
                   [&] { return palisor::testing::readFile(bucket.str()); },
                   [&] { return palisor::testing::namesIn(bucket.dirname().str(), {bucket.basename().str()}); },
                   false,
                   {},
                   // Buckets are written in a stream's write area, made durable by its commit.
                   true});
}

// A failed flush removes the file it created, so the next flush into the same area succeeds.
TEST_F(DurableWritersTest, CreatedIndexFilesLeaveNothingBehindWhenTheirFlushFails)
{
    const orvik::Path root(dir.path());
    expectDurable(createdRecordFile<SampleDataWrite>(
        "sample.index", SampleRecord::REC_LENGTH, [](SampleDataWrite& writer) { writer.flush(64, 0, {}, true); },
        [=] { return std::make_unique<SampleIndexIterator>(root, OpenAction::Read, localIo()); }));
    expectDurable(createdRecordFile<HotDataWrite>(
        getHotIndexPath(root, 3).basename().str(), HotRecord::REC_LENGTH,
        [](HotDataWrite& writer) { writer.flush(true); },
        [=] { return std::make_unique<HotIndexIterator>(root, 3, false, OpenAction::Read, localIo()); }));
    expectDurable(createdRecordFile<HotDataWriteOld>(
        getHotCandPath(root, 4).basename().str(), HotRecordOld::REC_LENGTH,
        [](HotDataWriteOld& writer) { writer.flush(false); },
        [=] { return std::make_unique<HotIndexIterator>(root, 4, true, OpenAction::Read, localIo()); }));
}

// A fault in the header write or the sync after it puts the committed header back through the
// same I/O calls, so the table's faults reach the rollback too.
TEST_F(DurableWritersTest, FailedHeaderCommitRestoresTheCommittedHeaderThroughTheHook)
{
    const std::string path = dir / "records";
    {
        RecordWrite writer(orvik::Path(path), std::make_unique<ByteRecordHeader>());
        writer.write("a", 1);
        writer.flush(true);
    }
    {
        RecordWrite writer(orvik::Path(path), ByteRecordHeader::load, true);
        writer.write("b", 1);
        // The sync after the new header, the second of the commit.
        palisor::testing::IoFaultInjector<orvik::os::setIoFaultHook> fault(orvik::os::IoCall::Fsync, 2, EIO);
        EXPECT_THROW(writer.flush(true), orvik::exception::Exception);
        ASSERT_TRUE(fault.fired());
        ASSERT_FALSE(fault.callsAfterFault().empty());
        EXPECT_EQ(fault.callsAfterFault().front(), orvik::os::IoCall::Write);
    }
    RecordIterator records(orvik::Path(path), localIo(), ByteRecordHeader::load, 0);
    ASSERT_FALSE(records.isEnd());
    EXPECT_EQ(records.data()[0], 'a');
    records.advance();
    EXPECT_TRUE(records.isEnd());
}

// The agent repository's commit cycle: the files a backup staged are moved into @data by the
// write flush and the state returns to Ready. After a cut the next entry rolls back or completes
// what was cut, and @data holds the old files or the new, all of them.
TEST_F(DurableWritersTest, AgentRepositoryCommitIsWholeAfterPowerCuts)
{
    using FileStateMachine::AgentStateMachine;
    using S = FileStateMachine::AgentFileState;
    const RepositoryAgent repository = agentRepository();
    const orvik::Path state = repository.getFileStatePath();
    const auto enterAndLeave = [&] {
        AgentStateMachine::EnterState(state, S::Ready, S::Write);
        AgentStateMachine::EnterState(state, S::Write, S::WriteClear);
        AgentStateMachine::WriteClear(repository);
        AgentStateMachine::EnterState(state, S::WriteClear, S::Ready);
    };
    expectPowerCutSafe({"agent repository commit",
                        [&](const std::string& content) {
                            AgentStateMachine::EnterState(state, S::Ready, S::Write);
                            CommitSet items;
                            for (const std::string& rel : AgentTreeFiles) {
                                const orvik::Path staged = orvik::Path(repository.prepareDataWrite()).join(rel);
                                agent_repo_test::putFile(staged, content);
                                items.insert({CommitType::Move, staged});
                            }
                            SaveCommitInfo(repository, items);
                            AgentStateMachine::EnterState(state, S::Write, S::WriteFlush);
                            AgentStateMachine::WriteFlush(repository, false);
                            AgentStateMachine::EnterState(state, S::WriteFlush, S::WriteClear);
                            AgentStateMachine::WriteClear(repository);
                            AgentStateMachine::EnterState(state, S::WriteClear, S::Ready);
                        },
                        [&] { return sharedContent(repository.getDataPath()); },
                        [&] { return namesIfAny(repository.getDataWritePath()); }, false, enterAndLeave});
}

// The agent repository's rebuild cycle: a tree built in @data_rebuild is swapped in for @data by the
// rebuild flush. After a cut the next entry discards an unfinished rebuild or completes a started
// swap, and @data holds the old tree or the rebuilt one, whole.
TEST_F(DurableWritersTest, AgentRepositoryRebuildIsWholeAfterPowerCuts)
{
    using FileStateMachine::AgentStateMachine;
    using S = FileStateMachine::AgentFileState;
    const RepositoryAgent repository = agentRepository();
    const orvik::Path state = repository.getFileStatePath();
    const orvik::Path rebuilt = orvik::Path(repository.getDataRebuildPath()).join("@data");
    // The tree this process installed last; a cut process's own is lost with it.
    std::string installed;
    // Past the commit point the next entry installs the rebuilt tree: it was on disk before the
    // state file said RebuildFlush.
    const auto enterAndLeave = [&] {
        const S cutAt = AgentStateMachine::LoadFileStateInfo(state).fileState;
        AgentStateMachine::EnterState(state, S::Ready, S::Rebuild);
        AgentStateMachine::EnterState(state, S::Rebuild, S::RebuildClear);
        AgentStateMachine::RebuildClear(repository);
        AgentStateMachine::EnterState(state, S::RebuildClear, S::Ready);
        if (cutAt == S::RebuildFlush || cutAt == S::RebuildClear) {
            EXPECT_NE(sharedContent(repository.getDataPath()), installed)
                << "cut in " << FileStateMachine::AgentFileState_traits::to_string_or_throw(cutAt);
        }
    };
    expectPowerCutSafe({"agent repository rebuild",
                        [&](const std::string& content) {
                            installed = content;
                            AgentStateMachine::EnterState(state, S::Ready, S::Rebuild);
                            for (const std::string& rel : AgentTreeFiles) {
                                agent_repo_test::putFile(orvik::Path(rebuilt).join(rel), content);
                            }
                            AgentStateMachine::EnterState(state, S::Rebuild, S::RebuildFlush);
                            AgentStateMachine::RebuildFlush(repository);
                            AgentStateMachine::EnterState(state, S::RebuildFlush, S::RebuildClear);
                            AgentStateMachine::RebuildClear(repository);
                            AgentStateMachine::EnterState(state, S::RebuildClear, S::Ready);
                        },
                        [&] { return sharedContent(repository.getDataPath()); },
                        [&] { return namesIfAny(repository.getDataRebuildPath()); }, false, enterAndLeave});
}

// A move into the bin happens whole or leaves the item where it was, and the next move goes through.
TEST_F(DurableWritersTest, TrashBinMoveIsWholeOrLeavesTheItem)
{
    const std::string data = dir / "@data";
    const std::string area = data + "/area";
    const std::string bin = data + "/trashbin";
    std::filesystem::create_directory(data);
    for (const int error : {ENOSPC, EIO, EINTR}) {
        SCOPED_TRACE("errno " + std::to_string(error));
        std::filesystem::create_directory(area);
        palisor::testing::writeFile(area + "/file", "kept");
        {
            palisor::testing::IoFaultInjector<orvik::os::setIoFaultHook> fault(orvik::os::IoCall::Rename, 1, error);
            EXPECT_THROW(moveToTrashBin(orvik::Path(area), false, 10, orvik::Path(bin), ""),
                         orvik::exception::Exception);
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(palisor::testing::readFile(area + "/file"), "kept");
        EXPECT_NO_THROW(moveToTrashBin(orvik::Path(area), false, 10, orvik::Path(bin), ""));
        EXPECT_FALSE(std::filesystem::exists(area));
    }
}

} // namespace
