// The data path of a backup stream: pieces through the real PalisorProxy's write slots against the
// stateful loopback backup server, and the slot ring's bookkeeping on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <random>
#include <string>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_shm.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "support/rebuilt_file.h"
#include "zelmdedup-agent/backup/stream_impl.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/message_wrapper.h"

namespace {

using namespace DedupAgent::Worker;
using DedupAgent::Backup::AsyncWriteInfo;
using DedupAgent::Backup::Stream;
using DedupAgent::Backup::WaitCmds;
using palisor::testing::expectError;
using palisor::testing::messageOf;
using palisor::testing::TempDir;
namespace ex = orvik::exception;

// The small piece in these tests is 4096 bytes, so one slot holds 512 of them.
constexpr uint64_t KiB = 4096;
constexpr uint64_t SlotLen = 2 * 1024 * 1024;
constexpr auto Charge = orvik::ChargeInfo::ByTransferSize;

TEST(StreamSlots, AnswersFreeTheOldestSlotInOrder)
{
    // Three slots, so that wrapping around and removal from the middle can be told apart. remove()
    // takes the sequence id of the answered command, not a slot index.
    AsyncWriteInfo ring(SlotLen, 3);
    expectError<ex::Exception>([&] { ring.remove(0); }, "slots are empty: idx[0], data counts[0].");
    // Around the ring twice: the next free slot wraps, sequence ids run on.
    for (uint64_t seq = 0; seq < 6; ++seq) {
        // Ids 0 to 5 land in slots 0, 1, 2, 0, 1, 2. Two are removed after each second add, so the
        // ring never fills in this loop and is empty after it, with id 6 next.
        EXPECT_EQ(ring.nextFreeSlot(), seq % 3);
        ring.add(CMD_WRITE_SHM);
        if (seq % 2 == 1) {
            ring.remove(seq - 1);
            ring.remove(seq);
        }
    }
    // These three get ids 6, 7 and 8 in slots 0, 1 and 2, so the oldest is slot 0 again.
    ring.add(CMD_WRITE_SHM);
    ring.add(CMD_WRITE_CLONE);
    ring.add(CMD_WRITE_SHM);
    EXPECT_TRUE(ring.full());
    expectError<ex::Exception>([&] { ring.add(CMD_WRITE_SHM); }, "slots are full: idx[0], data counts[3].");
    // An answer out of order is refused and frees nothing.
    expectError<ex::Exception>([&] { ring.remove(7); }, "len is not match: len[7], _slots[idx]: [6].");
    EXPECT_EQ(ring._waitCmdCounts, 3);
    // Id 6 is the oldest, so it is accepted: the start moves to slot 1, which still holds the
    // clone, and slot 0 is cleared for reuse.
    ring.remove(6);
    EXPECT_EQ(ring._idxStart, 1);
    EXPECT_EQ(ring._slots[1].command, CMD_WRITE_CLONE);
    EXPECT_EQ(ring._slots[0].command, CMD_NONE);
}

TEST(StreamSlots, WaitCmdsRenderAscendingNumbers)
{
    WaitCmds cmds;
    EXPECT_EQ(cmds.dump_cmd(), "");
    // Inserted in descending order on purpose: the text has to be sorted by number, not by time of
    // insertion.
    cmds.insert(CMD_CHECKPOINT);
    cmds.insert(CMD_CLOSE);
    EXPECT_EQ(cmds.dump_cmd(), std::to_string(CMD_CLOSE) + " " + std::to_string(CMD_CHECKPOINT));
}

// Drives Stream::impl directly, so what the public stream does around it is done by hand here:
// sending requests, noting them in _waitingCmds and setting _isOpen. A step left out leaves the
// object in a state the tests don't expect.
class StreamDataPath : public ::testing::Test {
protected:
    // Sends and waits for the answer in one step, outside _waitingCmds. The errors of response and
    // notification are joined, so an empty string means that neither reported one.
    template <class Resp, class Req> std::string ask(Command cmd, const Req& request)
    {
        Resp response;
        ResponseCmd::Notify notify;
        _stream->_client->send(cmd, request, response, notify);
        return response.err + notify.err;
    }
    bool write(uint64_t offset, uint64_t len, DedupEngine::DataType type = DedupEngine::Data)
    {
        // Data is taken from _source at the same offset it is written to, which lets the rebuilt
        // file be compared with _source directly. Data must therefore end within its three slots.
        // Holes and zero ranges pass no pointer and may lie beyond.
        return _stream->write(offset, type == DedupEngine::Data ? _source.data() + offset : nullptr, len, type, Charge);
    }
    void answer()
    {
        // Takes one answer and waits for it without a limit. The budget is a variable because
        // recv_response() works on the caller's value, so each call starts with a fresh one.
        int64_t budget = Client::NoLimit;
        _stream->recv_response(budget);
    }
    // Counts batches sent and not yet answered. A slot that is still being filled, or is full but
    // unsent, isn't counted.
    uint16_t busy() const { return _stream->_asyncWriteInfo->_waitCmdCounts; }

    void openWorkerStream(const std::string& root, const palisor::testing::LoopbackBackupServer& server)
    {
        _stream = std::make_unique<Stream::impl>("stream", orvik::Path(root), agent_test::krtDestination(server.port()),
                                                 nullptr, DedupAgent::StreamOperationMode{true, {}});
        RequestCmd::OpenWorkerStream open;
        open.name = "stream";
        open.rootPath = root;
        open.authText = _stream->_auth.serialize();
        _stream->_client->sendAsync(CMD_OPEN_WORKER_STREAM, open);
        // recv_response() returns at once when nothing is awaited, so without this entry the
        // opening's answer would stay unread and the stream unconnected.
        _stream->_waitingCmds.insert(CMD_OPEN_WORKER_STREAM);
        answer();
        ASSERT_TRUE(_stream->_isWorkerConnected);
        EXPECT_TRUE(_stream->_waitingCmds.empty());
        // The slot ring exists only after the opening was answered, because its sizes come from
        // that answer. Later steps count on exactly two slots.
        ASSERT_EQ(_stream->_asyncWriteInfo->_slots.size(), 2u);
        EXPECT_EQ(_stream->_asyncWriteInfo->_slotLen, SlotLen);
    }

    void writeAndRebuild(const std::string& root)
    {
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service(server);
        const TempDir pool;
        // Read before the stream is opened; it picks out the buckets of this backup when the file
        // is rebuilt.
        const uint64_t sequenceId = service.lastCommitId();
        openWorkerStream(root, server);
        expectError<ex::Exception>([&] { write(0, KiB); }, "not open yet");

        RequestCmd::Open file;
        file.file_path = "vm/disk.img";
        ASSERT_EQ(ask<ResponseCmd::Open>(CMD_OPEN, file), "");
        // The open request went out through ask(), so the stream doesn't know of it. Marking it
        // open and assigning a batch gives the first write a slot to fill.
        _stream->_isOpen = true;
        _stream->_assignBatch();
        checkRefusals();

        // A piece larger than a whole slot is refused.
        expectError<ex::InvalidArgument>([&] { write(0, SlotLen + 1); },
                                         "data size [2097153] is too large to fill-in buffer [2097152].");
        // Exactly the room left fills the slot; the next piece sends the batch first.
        ASSERT_TRUE(write(0, SlotLen - KiB));
        ASSERT_TRUE(write(SlotLen - KiB, KiB));
        EXPECT_EQ(busy(), 0);
        ASSERT_TRUE(write(SlotLen, KiB));
        EXPECT_EQ(busy(), 1);
        ASSERT_TRUE(write(SlotLen + KiB, SlotLen - KiB));
        // Both slots busy: nothing is taken until an answer frees one.
        EXPECT_FALSE(write(2 * SlotLen, KiB));
        EXPECT_FALSE(write(2 * SlotLen, KiB, DedupEngine::Hole));
        EXPECT_EQ(busy(), 2);
        answer();
        EXPECT_EQ(busy(), 1);
        ASSERT_TRUE(write(2 * SlotLen, KiB));
        // 512 records fill a batch; the 513th sends it first.
        uint64_t offset = 2 * SlotLen + KiB;
        // The batch already holds the data record written just above, so 511 holes bring it to
        // 512. The offset then stands at 6291456.
        for (int record = 1; record < 512; ++record, offset += KiB) {
            ASSERT_TRUE(write(offset, KiB, DedupEngine::Hole));
        }
        EXPECT_EQ(_stream->_batchInfo->req.records.size(), 512u);
        // Refused for lack of a slot, but the full batch has been sent by then. After one answer
        // the same record is taken as the first of a new batch.
        EXPECT_FALSE(write(offset, KiB, DedupEngine::Zero));
        answer();
        ASSERT_TRUE(write(offset, KiB, DedupEngine::Zero));
        EXPECT_EQ(_stream->_batchInfo->req.records.size(), 1u);
        offset += KiB;
        // The last batch holds a single record and wouldn't go out by itself. It has to be sent
        // and all answers taken before the file is closed.
        _stream->flushBatchWrite();
        while (busy() > 0) {
            answer();
        }
        // Nothing awaited: returns at once, the budget untouched.
        int64_t budget = 5;
        _stream->recv_response(budget);
        EXPECT_EQ(budget, 5);

        RequestCmd::Close close;
        // The end of the last record: 6295552 bytes.
        close.fileSize = static_cast<int64_t>(offset);
        RequestCmd::CheckPoint checkpoint;
        checkpoint.rootPath = root;
        // The close and checkpoint answers are awaited like the facade awaits them.
        for (const auto& [cmd, send] : std::initializer_list<std::pair<Command, std::function<void()>>>{
                 {CMD_CLOSE, [&] { _stream->_client->sendAsync(CMD_CLOSE, close); }},
                 {CMD_CHECKPOINT, [&] { _stream->_client->sendAsync(CMD_CHECKPOINT, checkpoint); }}}) {
            send();
            _stream->_waitingCmds.insert(cmd);
            answer();
            EXPECT_TRUE(_stream->_waitingCmds.empty());
        }
        // Dropping the stream closes the worker's side.
        _stream.reset();
        // The server learns of the closing in its own time, so this is polled instead of checked
        // once.
        EXPECT_TRUE(palisor::testing::eventually([&] { return service.streamClosed(); }));

        const auto stored = service.file("vm/disk.img");
        ASSERT_TRUE(stored.has_value());
        agent_test::copyBucketsFromDataChannel(*stored, server.dataChannel(), {sequenceId}, pool.path());
        const std::string rebuilt = agent_test::rebuildFile(*stored, pool.path(), std::nullopt);
        // Data ends at 4198400. The 511 holes and the one zero range behind it must read back as
        // 2097152 zero bytes.
        std::string expected = _source.substr(0, 2 * SlotLen + KiB);
        expected.resize(offset, '\0');
        // Compared as a bool so that a mismatch reports two sizes instead of printing megabytes of
        // binary data.
        EXPECT_TRUE(rebuilt == expected) << "rebuilt " << rebuilt.size() << " bytes of " << expected.size();
    }

    // Each case spoils one condition, expects its message and then restores the state. It needs an
    // open file with an empty batch and nothing awaited, because the restoring clears _waitingCmds
    // completely.
    void checkRefusals()
    {
        struct Case {
            const char* message;
            std::function<void(Stream::impl&)> spoil;
            uint64_t len;
            orvik::ChargeInfo::Type charge;
        };
        const Case cases[] = {
            {"stream can not be used", [](Stream::impl& s) { s._isCanceled = true; }, KiB, Charge},
            {"checkpoint is still doing", [](Stream::impl& s) { s._waitingCmds.insert(CMD_CHECKPOINT); }, KiB, Charge},
            {"parameter error: offset [0], len [0]", [](Stream::impl&) {}, 0, Charge},
            {"illegal charge type [0]", [](Stream::impl&) {}, KiB, orvik::ChargeInfo::None},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            c.spoil(*_stream);
            expectError<ex::Exception>([&] { _stream->write(0, _source.data(), c.len, DedupEngine::Data, c.charge); },
                                       c.message);
            _stream->_isCanceled = false;
            _stream->_waitingCmds.clear();
        }
        expectError<ex::InvalidArgument>([&] { _stream->write(0, nullptr, KiB, DedupEngine::Data, Charge); },
                                         "illegal write request: data((nil)), dataType(DATA)");
        expectError<ex::DedupEngine::DedupException>([&] { _stream->read(0, KiB); },
                                                     "No shared memory for read (0, 4096).");
        // A refused write must leave no record behind; the slot arithmetic that follows starts
        // from an empty batch.
        EXPECT_TRUE(_stream->_batchInfo->req.records.empty());
    }

    // Three slots of pseudo-random bytes from a fixed seed, the same in each run, so that
    // misplaced or swapped pieces show up in the comparison.
    std::string _source = [] {
        std::mt19937_64 random(47);
        std::string bytes(3 * SlotLen, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        return bytes;
    }();
    std::unique_ptr<Stream::impl> _stream;
};

// Runs the body with a private socket directory, a workspace and a fresh repository. All of them
// are gone when it returns, while _stream belongs to the fixture and lives longer, so a body has
// to drop its stream itself.
void inRepository(const std::function<void(const std::string& root)>& body)
{
    palisor::testing::runInPrivateMounts({SZ_SOCKET_DIR}, [&] {
        ASSERT_EQ(::chmod(SZ_SOCKET_DIR, 0700), 0);
        const TempDir workspace;
        ASSERT_EQ(::mkdir((workspace / "log").c_str(), 0755), 0);
        const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace.path());
        const TempDir repo;
        agent_test::createAgentRepository(repo.path());
        body(repo.path());
    });
}

TEST_F(StreamDataPath, PiecesTravelThroughTheSlotsAndTheFileRebuilds)
{
    inRepository([&](const std::string& root) { writeAndRebuild(root); });
}

// Closing asks nothing of the worker while answers are owed, unless the stream is suspended.
TEST_F(StreamDataPath, CloseWaitsForOwedAnswersUnlessSuspended)
{
    inRepository([&](const std::string& root) {
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service(server);
        openWorkerStream(root, server);
        // A cancelled stream refuses the closing even with nothing awaited, hence the empty list
        // in the message.
        _stream->_isCanceled = true;
        expectError<ex::Exception>([&] { _stream->close_worker_stream(); },
                                   "skip close worker stream:  is canceled[1], wait cmds[]");
        _stream->_isCanceled = false;
        // Not cancelled this time, but two answers are owed. The message lists them by ascending
        // number.
        _stream->_waitingCmds.insert(CMD_CLOSE);
        _stream->_waitingCmds.insert(CMD_CHECKPOINT);
        expectError<ex::Exception>([&] { _stream->close_worker_stream(); },
                                   "skip close worker stream:  is canceled[0], wait cmds[7 9]");
        // Nothing was sent: the next request's answer is the first one on the connection.
        EXPECT_EQ(ask<ResponseCmd::GetStatistic>(CMD_GET_STATISTIC, RequestCmd::GetStatistic()), "");

        // The two commands are still noted as awaited, yet suspension lets the closing go through,
        // and both returned strings are empty.
        _stream->_isSuspended = true;
        EXPECT_EQ(_stream->close_worker_stream(), (std::pair<std::string, std::string>()));
        // The worker's side is closed already, so the stream is marked as no longer connected
        // before it is dropped.
        _stream->_isWorkerConnected = false;
        _stream.reset();
    });
}

// Sizes in the open answer come from another process: they are bounded before anything is mapped.
TEST_F(StreamDataPath, OpenAnswerWithUnusableBufferIsRefused)
{
    struct Case {
        const char* name;
        size_t shmSize;
        size_t slotLen;
        const char* message;
    };
    // The first four fail on the announced numbers alone: 4 MiB divided by 3 MiB leaves 1 MiB
    // over, and 1048576 / 16 gives 65536 slots, one too many. The last pair is consistent, so it
    // gets as far as the mapping, where the real object proves too short.
    const Case cases[] = {
        {"buffer over 64 MiB", 128u << 20, SlotLen, "shmSize[134217728], slotLen[2097152]."},
        {"no slot length", 4u << 20, 0, "shmSize[4194304], slotLen[0]."},
        {"size not a whole number of slots", 4u << 20, 3u << 20, "shmSize[4194304], slotLen[3145728]."},
        {"more than 65535 slots", 65536u * 16, 16, "shmSize[1048576], slotLen[16]."},
        {"buffer shorter than announced", 4u << 20, SlotLen, "file size not enough for mmap"},
    };
    inRepository([&](const std::string& root) {
        const TempDir sockets;
        const std::string path = sockets / "scripted.sock";
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
        // A real shared memory object of 4096 bytes, which the scripted answers name whatever size
        // they announce. It has to exist throughout the loop.
        const orvik::ScopedSharedMem shortBuffer(std::string("stream-data-path-short"), O_RDWR | O_CREAT, 0600, 4096,
                                                 PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        palisor::testing::LoopbackBackupServer server;
        _stream = std::make_unique<Stream::impl>("stream", orvik::Path(root), agent_test::krtDestination(server.port()),
                                                 nullptr, DedupAgent::StreamOperationMode{true, {}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The stream's connection goes to a peer that answers as scripted.
            _stream->_client = std::make_unique<Client>();
            // One thread can play both sides: the acceptor is already listening, so the connection
            // is queued and connect() returns before accept() is called.
            _stream->_client->connect(path);
            boost::asio::local::stream_protocol::socket peer = acceptor.accept();
            ResponseCmd::OpenWorkerStream open;
            open.shmName = "stream-data-path-short";
            open.shmSize = c.shmSize;
            open.shmSlotLen = c.slotLen;
            Header header;
            header.cmd = CMD_OPEN_WORKER_STREAM;
            // The answer is written before anything reads it; it is small enough to wait in the
            // socket's buffer.
            MessageWrapper(peer).serialize(header, open);
            // No request was sent, so the opening is noted as awaited by hand; otherwise
            // recv_response() would return without reading the answer.
            _stream->_waitingCmds.insert(CMD_OPEN_WORKER_STREAM);
            int64_t budget = Client::NoLimit;
            const std::string message = messageOf<ex::InvalidArgument>([&] { _stream->recv_response(budget); });
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            // A refused answer must leave the stream unconnected and without a slot ring, which
            // also lets the next case start from the same state.
            EXPECT_FALSE(_stream->_isWorkerConnected);
            EXPECT_FALSE(_stream->_asyncWriteInfo);
        }
        _stream.reset();
    });
}

} // namespace
