// The public stream, its actions and its files against the real PalisorProxy and the stateful
// loopback backup server: the order commands must follow, the refusals, and a file left open.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/grpc/header.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/forked_child.h"
#include "support/worker_repository.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

using agent_test::StoppedWorker;
using agent_test::WorkerRepository;
using DedupAgent::Backup::DedupFile;
using DedupAgent::Backup::StreamAction;
using DedupAgent::Backup::StreamPtr;
using DedupAgent::Backup::WaitStatus;
using palisor::testing::expectError;
namespace ex = orvik::exception;

constexpr uint64_t MiB = 1024 * 1024;
// Equals the 2097152 bytes the worker's write slot holds, so one full piece takes a whole slot and
// a piece one byte longer is refused.
constexpr uint64_t SlotLen = 2 * MiB;
constexpr int64_t NoLimit = DedupAgent::Worker::Client::NoLimit;
constexpr auto Charge = orvik::ChargeInfo::ByTransferSize;
const DedupAgent::StreamOperationMode SingleStream{true, DedupAgent::BackupFileMode::Normal};

// Only the path varies; the other parameters are fixed so that two calls with the same path
// describe the same file. The previous-version path is left empty.
DedupFile::BeginParams fileParams(const std::string& path)
{
    return DedupFile::BeginParams(orvik::Path(path), "Linux", orvik::Path(), DedupEngine::FileExtraFlag(),
                                  orvik::TargetInfo{"vm", "7"}, {}, "chain-7");
}

// Exactly one slot of bytes from a fixed formula, identical in each run and not constant, so the
// payload can't be mistaken for a hole or a zero range. For i = 1 the product shifted right by 13
// is 324027, whose low byte is 187.
const std::string Piece = [] {
    std::string bytes(SlotLen, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return bytes;
}();

// Each static call that takes a stream has to check the pointer itself, before touching the
// worker. A new StreamAction call taking a stream belongs in this list too.
TEST(StreamAction, ANullStreamIsRefused)
{
    const StreamPtr none;
    const std::function<void()> calls[] = {
        [&] { StreamAction::init(none); },
        [&] { StreamAction::waitInit(none, 0); },
        [&] { StreamAction::checkpoint(none); },
        [&] { StreamAction::waitCheckpoint(none, 0); },
        [&] { StreamAction::suspend(none); },
        [&] { StreamAction::getProgress(none); },
        [&] { StreamAction::changeUploadRate(none, {}); },
        [&] { StreamAction::getProcessId(none); },
        [&] { StreamAction::getStreamId(none); },
        [&] { StreamAction::getRepoStreamPath(none); },
    };
    for (const auto& call : calls) {
        expectError<ex::InvalidArgument>(call, "stream is empty");
    }
}

// The switch is one-way for the process, so it is thrown in a child.
TEST(StreamAction, TransferAbortedFailsEveryLaterRetriedCall)
{
    palisor::testing::runInForkedChild([] {},
                                       [] {
                                           StreamAction::enableTransferAborted();
                                           // The second call shows that throwing the switch again
                                           // is harmless.
                                           StreamAction::enableTransferAborted();
                                           bool ran = false;
                                           // The body would record that it ran. With the switch
                                           // thrown, the decorator has to give up before its first
                                           // attempt, so nothing is sent to the destination.
                                           const auto body = [&](int, grpc::ClientContext*) { ran = true; };
                                           expectError<ex::Cancel>(
                                               [&] {
                                                   orvik::Grpc::grpcServiceRetryDecorator(agent_test::krtDestination(1),
                                                                                          body, nullptr,
                                                                                          orvik::Grpc::Header());
                                               },
                                               "action is aborted");
                                           EXPECT_FALSE(ran);
                                       });
}

// Waiting for the worker stream's opening while anything else is outstanding is a fault of the caller.
TEST(StreamClient, WaitInitRefusesOtherOutstandingCommands)
{
    agent_test::inWorkerRepository(false, [](WorkerRepository& repo) {
        // The opening is already complete here, so the init() below puts a second opening on a
        // stream that is in use.
        StreamPtr stream =
            DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr, SingleStream);
        auto file = std::make_unique<DedupFile>(stream, fileParams("vm/a.img"));
        {
            // While the worker is stopped it can't answer, so whatever is sent in this scope stays
            // outstanding. It runs again when the scope ends.
            const StoppedWorker stopped(StreamAction::getProcessId(stream));
            // The first piece fills a slot but isn't sent yet. The second doesn't fit beside it,
            // so it sends the first batch and takes the other slot, which leaves a write
            // unanswered when waitInit() is called.
            file->write(0, Piece.data(), SlotLen, DedupEngine::Data, NoLimit, Charge);
            file->write(SlotLen, Piece.data(), SlotLen, DedupEngine::Data, NoLimit, Charge);
            StreamAction::init(stream);
            expectError<ex::Exception>([&] { StreamAction::waitInit(stream, 0); },
                                       "Not expected to wait the action [3]");
        }
        // The file goes before the stream it was opened on, and both go after the worker has been
        // let run again.
        file.reset();
        stream.reset();
    });
}

TEST(StreamClient, CommandsAreTakenOnlyInTheirOrder)
{
    agent_test::inWorkerRepository(false, [](WorkerRepository& repo) {
        // create() already gives a worker process, hence the valid pid, but the stream takes no
        // file until init() was sent and its answer was received by waitInit().
        StreamPtr stream = StreamAction::create(orvik::Path(repo.root), repo.destination(), nullptr, SingleStream);
        const pid_t pid = StreamAction::getProcessId(stream);
        ASSERT_GT(pid, 0);
        const auto params = fileParams("vm/a.img");
        const auto open = [&] { stream->open(params, std::nullopt); };
        expectError<ex::DedupEngine::InvalidStream>(open, "stream can not be used");
        {
            // Stopping the worker before init() makes the next two checks certain: the opening has
            // been sent but can't be answered yet, so open() is still refused and a wait with a
            // zero budget returns false.
            const StoppedWorker stopped(pid);
            StreamAction::init(stream);
            expectError<ex::DedupEngine::InvalidStream>(open, "stream can not be used");
            EXPECT_FALSE(StreamAction::waitInit(stream, 0));
        }
        // With the worker running again the same wait goes on from the init() already sent; it
        // isn't repeated.
        ASSERT_TRUE(StreamAction::waitInit(stream, NoLimit));
        EXPECT_EQ(StreamAction::getStreamId(stream), 1);
        EXPECT_FALSE(StreamAction::getRepoStreamPath(stream).str().empty());
        // Nothing outstanding: one receive step that reads nothing.
        const WaitStatus idle = stream->wait(NoLimit);
        EXPECT_EQ(idle.action, WaitStatus::NONE);
        EXPECT_FALSE(idle.canWrite);

        // The constructor opens the file on the stream. A stream holds one file at a time, so a
        // second open() is refused even with the same parameters.
        auto file = std::make_unique<DedupFile>(stream, params);
        expectError<ex::DedupEngine::ResourceOccupied>(
            open, "resource is occupied by another caller: isOpen[1], isEnding[1].");
        const std::vector<DedupAgent::Backup::CloneInfo> noRanges;
        struct Refusal {
            const char* message;
            std::function<void()> call;
        };
        // Some of these go through DedupFile and some straight to the stream, because each has
        // checks of its own. None may leave a trace: the first accepted write below still starts
        // at offset 0.
        const Refusal refusals[] = {
            {"bad dataLen[2097153]: should not larger than[2097152]",
             [&] { file->write(0, (Piece + "x").data(), SlotLen + 1, DedupEngine::Data, NoLimit, Charge); }},
            {"parameter error: offset [0], len [0]",
             [&] { stream->write(0, Piece.data(), 0, DedupEngine::Data, Charge); }},
            {"illegal charge type [0]",
             [&] { stream->write(0, Piece.data(), 4096, DedupEngine::Data, orvik::ChargeInfo::None); }},
            {"parameter error: offset [4096], len [0]",
             [&] { file->write(4096, "vm/b.img", noRanges, NoLimit, Charge); }},
            {"clone length should be greater than 0, offset [4096]",
             [&] {
                 // The first range is valid and the second is empty. The 4096 in the message is
                 // that range's own offset, as the write itself starts at 0, so each range is
                 // checked and not just the first.
                 file->write(0, "vm/b.img", {{0, 4096}, {4096, 0}}, NoLimit, Charge);
             }},
            {"No shared memory for read (0, 4096).", [&] { file->read(0, 4096); }},
            {"No shared memory for read.", [&] { stream->getReadHelper(); }},
        };
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.message);
            expectError<ex::Exception>(r.call, r.message);
        }

        // A whole slot of data and a hole of any length are taken.
        file->write(0, Piece.data(), SlotLen, DedupEngine::Data, NoLimit, Charge);
        // A hole passes no data pointer and takes no slot space, so its length may exceed the slot
        // length: here 1024 MiB, or 512 slots, goes into the batch that already holds the first
        // piece.
        file->write(SlotLen, nullptr, 1024 * MiB, DedupEngine::Hole, NoLimit, Charge);
        // The next free offset, 1026 MiB. It is moved on only after both of the following pieces
        // have been taken.
        uint64_t end = SlotLen + 1024 * MiB;
        {
            // Nothing is answered: the batches fill both slots, then a piece finds none free.
            const StoppedWorker stopped(pid);
            // The open batch has no room left, so it is sent and this piece fills the second slot.
            // The next piece has to send that batch as well, and then both slots wait for an
            // answer until the budget of 50 runs out.
            file->write(end, Piece.data(), SlotLen, DedupEngine::Data, NoLimit, Charge);
            expectError<ex::DedupEngine::WriteBufferFull>(
                [&] { file->write(end + SlotLen, Piece.data(), SlotLen, DedupEngine::Data, 50, Charge); },
                "Can not write anymore, shared memory is full to write");
            // Waiting with a zero budget only reports the state: writes are still owed an answer
            // and there is no room for another piece.
            const WaitStatus busy = stream->wait(0);
            EXPECT_EQ(busy.action, WaitStatus::WRITE);
            EXPECT_FALSE(busy.canWrite);
        }
        // The same piece again, once an answer freed a slot.
        file->write(end + SlotLen, Piece.data(), SlotLen, DedupEngine::Data, NoLimit, Charge);
        // Now 1030 MiB, or 1080033280 bytes, which is the size the file is closed with.
        end += 2 * SlotLen;

        // close() sends the request and returns without its answer, which waitClose() takes later.
        // From here on the stream counts the file as no longer open, so a further write or a
        // second close is refused.
        file->close(DedupFile::EndParams{end, ""});
        expectError<ex::Exception>([&] { stream->write(end, Piece.data(), 4096, DedupEngine::Data, Charge); },
                                   "not open yet");
        expectError<ex::Exception>([&] { stream->close(end, false, ""); }, "not open yet or has been closed");
        {
            const StoppedWorker stopped(pid);
            // No checkpoint has been sent yet, so this reports not done and hands out no
            // statistic. The close is still awaited, and that alone keeps a new file out although
            // isOpen already reads 0.
            const auto [done, statistic] = StreamAction::waitCheckpoint(stream, 0);
            EXPECT_FALSE(done);
            EXPECT_FALSE(statistic.has_value());
            expectError<ex::DedupEngine::ResourceOccupied>(
                open, "resource is occupied by another caller: isOpen[0], isEnding[0].");
        }
        // The close has to be answered before the checkpoint is sent. After that a second
        // checkpoint is refused while the first is still waited for.
        EXPECT_TRUE(file->waitClose(NoLimit));
        StreamAction::checkpoint(stream);
        expectError<ex::DedupEngine::CheckpointPending>([&] { StreamAction::checkpoint(stream); }, "not valid stream");
        const auto [done, statistic] = StreamAction::waitCheckpoint(stream, NoLimit);
        EXPECT_TRUE(done);
        ASSERT_TRUE(statistic.has_value());
        // The hole carries no data.
        EXPECT_EQ(statistic->getStreamProgress().getTotalWrittenSize(), 3 * SlotLen);

        const auto progress = StreamAction::getProgress(stream);
        EXPECT_TRUE(progress.containFile(orvik::Path("vm/a.img")));
        StreamAction::changeUploadRate(stream, {orvik::TimeRate(0, 64 * 1024 * 1024)});
        file.reset();
        stream.reset();
        // The pid was copied earlier because the stream can't be asked once it is gone. Dropping
        // the stream must end its worker process.
        EXPECT_TRUE(agent_test::workerEnded(pid));
        const auto stored = repo.service.file("vm/a.img");
        ASSERT_TRUE(stored.has_value());
        // Unlike the written size above, the stored end of file includes the hole: 1080033280
        // bytes.
        EXPECT_EQ(stored->eofSize, static_cast<int64_t>(end));
    });
}

TEST(StreamClient, AFileLeftOpenCancelsItsStream)
{
    agent_test::inWorkerRepository(false, [](WorkerRepository& repo) {
        // Set up before the stream exists and kept until after it is dropped, so that messages
        // from its closing are caught as well.
        palisor::testing::CapturedLog<Logger> log("DEFAULT");
        StreamPtr stream =
            DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr, SingleStream);
        const pid_t pid = StreamAction::getProcessId(stream);
        {
            DedupAgent::ChunkedDedupFile file(stream, fileParams("vm/a.img"));
            // Only holes and zero ranges are taken here; data has to go through writeBuffer().
            // Both calls take the offset last, whereas DedupFile::write() takes it first.
            expectError<ex::InvalidArgument>([&] { file.writeHoleOrZero(DedupEngine::Data, 4096, 0); },
                                             "Invalid dataType: Data");
            for (uint64_t offset = 0; offset < 3 * SlotLen; offset += SlotLen) {
                file.writeBuffer(Piece.data(), SlotLen, offset);
            }
            file.writeHoleOrZero(DedupEngine::Zero, 8192, 3 * SlotLen);
            // Three slots and 8192 zero bytes: 6299648 in all.
            file.close(DedupFile::EndParams{3 * SlotLen + 8192, ""});
            EXPECT_TRUE(file.waitClose(NoLimit));
        }
        // A file that was closed and waited for can be destroyed without harm to its stream, even
        // though no checkpoint has been made yet.
        EXPECT_FALSE(log.contains("Forget to checkpoint()"));
        {
            // Resumed without recorded progress: opened as a new file of no target.
            const DedupFile::ResumeParams resume{
                orvik::Path("vm/b.img"), orvik::Path("vm/a.img"), DedupEngine::FileExtraFlag(), {}, {}};
            // This file is never closed. Its destruction at the end of the scope is what cancels
            // the stream.
            const DedupFile file(stream, resume);
            EXPECT_TRUE(log.contains("filepath [vm/b.img], last version path[vm/a.img], os name[Unknown], extra "
                                     "flag[0], targetInfo[targetType[], targetId[]], chainId[], defragments size [0]"));
        }
        EXPECT_TRUE(log.contains("Forget to checkpoint(), just cancel the stream"));
        // Cancelling is final for the whole stream, not just for the file left open, so another
        // path is refused too.
        expectError<ex::DedupEngine::InvalidStream>([&] { stream->open(fileParams("vm/c.img"), std::nullopt); },
                                                    "stream can not be used");
        // Closing the worker stream of a cancelled stream raises an exception inside; it is logged
        // there and doesn't leave reset().
        stream.reset();
        EXPECT_TRUE(agent_test::workerEnded(pid));
        // The refused close of the worker stream is written in the exception form.
        EXPECT_TRUE(log.contains("========== Exception Class [orvik::exception::Exception] =========="));
        EXPECT_TRUE(log.contains("Stream has been canceled or checkpoint has not been completed"));
        EXPECT_FALSE(log.contains("failed to close worker stream"));
    });
}

// The close of a stream whose worker died meets the lost connection, which is logged in the
// exception form; nothing of it reaches the caller.
TEST(StreamClient, ClosingAStreamWhoseWorkerDiedLogsTheLostConnection)
{
    agent_test::inWorkerRepository(false, [](WorkerRepository& repo) {
        palisor::testing::CapturedLog<Logger> log("DEFAULT");
        StreamPtr stream =
            DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr, SingleStream);
        const pid_t pid = StreamAction::getProcessId(stream);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // The worker must be gone before the stream is dropped; otherwise the close might still
        // reach a live process and the lost connection wouldn't be certain.
        ASSERT_TRUE(agent_test::workerEnded(pid));
        EXPECT_NO_THROW(stream.reset());
        EXPECT_TRUE(log.contains("========== Exception Class [orvik::exception::Disconnect] ==========")) << log.text();
        EXPECT_FALSE(log.contains("failed to close worker stream"));
    });
}

} // namespace
