// Files backed up by the stream's real stage list to the stateful loopback backup server, restored
// through restore streams by the restorer classes and checked byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "restore_stream.pb.h"
#include "support/backup_fixture.h"
#include "zelmdedup-agent/restore/access_vyre.h"
#include "zelmdedup-agent/restore/restore.h"
#include "zelmdedup-agent/restore/restorer.h"
#include "zelmdedup-agent/restore/stream.h"
#include "zelmdedup-engine/util/crypto_key.h"
#include "zelmdedup-engine/util/scoped_rsa.h"

namespace {

using namespace DedupAgent::Restore;
using agent_test::MiB;
using agent_test::SourceImage;
using palisor::testing::expectError;
using palisor::testing::Outcome;

namespace RestoreRpc = DedupEngine::Grpc::Restore::Stream;

std::string restoreMethod(const std::string& rpc)
{
    return "/DedupEngine.Grpc.RestoreService.V1.RestoreStream/" + rpc;
}

// What a restore delivered: the bytes placed by offset, each byte once, and the FileEnd result.
class Collected {
public:
    // The returned function keeps a pointer to this object, so a Collected must outlive each
    // restore it is handed to. Calls may arrive from several threads at once and the lock lets
    // them in one at a time. The ASSERT macros return from the lambda only: a rejected result is
    // not recorded, while the restore itself runs on.
    WriteCB callback()
    {
        return [this](const ReadResult& result) {
            std::lock_guard guard(_lock);
            // FileEnd carries an offset and no bytes. It is counted rather than flagged, so a
            // second one shows up as 2.
            if (result.type == ReadResult::Type::FileEnd) {
                ++fileEnds;
                fileEndOffset = result.offset;
                fileEndOnCaller = std::this_thread::get_id() == _caller;
                return;
            }
            ASSERT_TRUE(result.type == ReadResult::Type::Data || result.type == ReadResult::Type::Zero);
            ASSERT_EQ(fileEnds, 0) << "a result after FileEnd";
            otherThreads = otherThreads || std::this_thread::get_id() != _caller;
            // The bytes are copied out, so the pieces don't depend on the restorer's buffer once
            // the call has returned. A Zero result brings only a length and is spelled out as NUL
            // bytes, which lets it be compared with the image like data.
            pieces[result.offset] = result.type == ReadResult::Type::Data ? std::string(result.data, result.len)
                                                                          : std::string(result.len, '\0');
        };
    }
    // The delivered pieces must tile [start, end) exactly.
    std::string bytes(uint64_t start, uint64_t end) const
    {
        // The map hands the pieces back by ascending offset, whatever order the threads delivered
        // them in. Pieces of 4096 bytes at 0 and 100 bytes at 4096 tile [0, 4196). With no pieces
        // the result is empty and passes only if start equals end. The lock is not taken here, so
        // call this once the restore is over.
        std::string joined;
        uint64_t next = start;
        for (const auto& [offset, piece] : pieces) {
            EXPECT_EQ(offset, next) << "gap or overlap in the delivered results";
            joined += piece;
            next = offset + piece.size();
        }
        EXPECT_EQ(next, end);
        return joined;
    }

    // Keyed by file offset. Like the other public fields it is read without the lock, after the
    // restore has ended.
    std::map<uint64_t, std::string> pieces;
    int fileEnds = 0;
    uint64_t fileEndOffset = 0;
    bool fileEndOnCaller = false;
    // Set as soon as one Data or Zero result arrives on a thread other than the one that built
    // this object.
    bool otherThreads = false;

private:
    std::mutex _lock;
    // Taken when the object is built, so a Collected has to be created on the thread that will run
    // the restore. Otherwise fileEndOnCaller and otherThreads compare against the wrong thread.
    const std::thread::id _caller = std::this_thread::get_id();
};

// The tests call startServer and makeRepository first, then backUp, then restoreStream, since the
// later steps need the server's port and its stored data. What the restorers did on the wire is
// afterwards read from the calls the server recorded.
class RestoreEndToEnd : public agent_test::BackupFixture {
protected:
    // Backs the image up as `path` and lets the stand-in serve its stored buckets.
    void backUp(const std::string& path, const SourceImage& image)
    {
        {
            // The inner scope destroys the backup's stream before its buckets are copied below.
            Stream stream = connect();
            backup(*stream.state, path, image);
        }
        // The backup's chunks went over the data channel, so they are first written out as bucket
        // files under the pool directory. Only then can the service be pointed at that directory
        // to answer reads from it.
        agent_test::copyBucketsFromDataChannel(stored(path), _server->dataChannel(), _sequenceIds, _pool.path());
        _service->serveBucketsFrom(_pool.path());
    }
    StreamPtr restoreStream(const std::optional<api::GetCredResponse>& credential = std::nullopt)
    {
        // Each call makes a separate stream that shares no server state with earlier ones. The
        // server is first contacted when a restorer uses the stream, so a wrong port or a scripted
        // failure shows up there and not here.
        return createAndInitStream(agent_test::krtDestination(_server->port(), ""), DecryptParams{"pw", "tlk"},
                                   std::nullopt, std::nullopt, credential);
    }
    size_t callsOf(const std::string& rpc) const { return _server->callsOf(restoreMethod(rpc)).size(); }
    // The client ends of the connections the calls of `rpc` came on.
    std::set<std::string> connectionsOf(const std::string& rpc) const
    {
        // Being a set, it folds repeated calls from one connection together, so its size is the
        // number of distinct connections and not of calls.
        std::set<std::string> peers;
        for (const palisor::testing::CapturedCall& call : _server->callsOf(restoreMethod(rpc))) {
            peers.insert(call.peer);
        }
        return peers;
    }
    // The whole file restored, whole-range or a fragment at a time, into `collected`, failing with a
    // server error: its message.
    static std::string internalErrorOf(const StreamPtr& stream, const std::string& path, uint64_t size, bool fragmented,
                                       Collected& collected)
    {
        // The restorer is a temporary inside the lambda and is gone before the message is
        // returned. The results stay in the caller's object, which can then be checked for what
        // arrived ahead of the error.
        return palisor::testing::messageOf<orvik::exception::server::GrpcInternal>([&] {
            if (fragmented) {
                FragmentRestorer(stream, orvik::Path(path)).restore(0, size, collected.callback(), nullptr, nullptr);
            } else {
                Restorer(stream, orvik::Path(path), collected.callback(), nullptr, nullptr).restore();
            }
        });
    }
};

// An RSA pair in PEM, as the key service's wrapping expects.
std::pair<std::string, std::string> rsaPemPair()
{
    // Returns the private key first and the public key second. The key pair and each BIO are freed
    // by their unique_ptr deleters, also when an expectation fails on the way.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    std::pair<std::string, std::string> pems;
    // Each half gets a memory BIO of its own. With a shared one the public key would be appended
    // to the private key's text.
    for (const bool privatePart : {true, false}) {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        // The null cipher and passphrase arguments leave the private key's PEM unencrypted, so it
        // can be loaded later without a password. Both writers return 1 on success.
        EXPECT_EQ(privatePart ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                              : PEM_write_bio_PUBKEY(bio.get(), key.get()),
                  1);
        char* data = nullptr;
        // BIO_get_mem_data points into the BIO's own memory, which is not NUL-terminated. The text
        // is therefore copied by length, and before the BIO is freed at the end of the round.
        const long length = BIO_get_mem_data(bio.get(), &data);
        (privatePart ? pems.first : pems.second).assign(data, static_cast<size_t>(length));
    }
    return pems;
}

// A mixed image whose size is not a multiple of 4096.
SourceImage unevenImage(uint64_t bytes)
{
    // For a size in whole MiB, taking off 1000 bytes leaves 3096 bytes in the last 4096-byte
    // chunk. The size passed in must be above 1000, or the subtraction wraps around.
    SourceImage image = agent_test::mixedImage(bytes);
    image.bytes.resize(bytes - 1000);
    // The unit that the new end falls into is no longer whole, so it is taken off the list of
    // holes. The index is computed from the shortened size and must come after the resize.
    image.holeUnits.erase(image.bytes.size() / SourceImage::HoleUnit);
    return image;
}

// One backup is read back through the whole-file restorer, through ranges, through the block
// reader and as a fragment. The parts build on each other: the layout read in the middle vouches
// for the blocks the fragment returns, and the two restorers' data sizes are compared at the end.
TEST_F(RestoreEndToEnd, ALargeFileRestoresByteExactWholeAndInRanges)
{
    startServer();
    makeRepository(false);
    const SourceImage image = unevenImage(256 * MiB);
    backUp("vm/big.img", image);
    const uint64_t size = image.size();
    StreamPtr stream = restoreStream();

    // Whole file, written with pwrite as a restoring program would, compared with cmp.
    palisor::testing::TempDir out;
    const std::string source = out / "source.img";
    const std::string restored = out / "restored.img";
    palisor::testing::writeFile(source, image.bytes);
    // O_EXCL makes the open fail if the file already exists. The output must start out empty,
    // because zero runs are never written to it.
    const int fd = ::open(restored.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Both counters are atomic because the callback below can run on several writer threads at
    // once.
    std::atomic<uint64_t> delivered{0};
    std::atomic<int> fileEnds{0};
    Restorer whole(
        stream, orvik::Path("vm/big.img"),
        [&](const ReadResult& result) {
            if (result.type == ReadResult::Type::FileEnd) {
                EXPECT_EQ(result.offset, size);
                // Zero runs are skipped, so a file that ends in one would come out too short.
                // Setting the length at FileEnd fixes the size, and the part that was never
                // written reads as zeros.
                EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(result.offset)), 0);
                ++fileEnds;
                return;
            }
            EXPECT_EQ(fileEnds, 0);
            if (result.type == ReadResult::Type::Data) {
                // pwrite takes its own offset, so concurrent writers share no file position and
                // the order of delivery does not matter. It may write fewer bytes than asked,
                // hence the check of its result.
                EXPECT_EQ(::pwrite(fd, result.data, result.len, static_cast<off_t>(result.offset)),
                          static_cast<ssize_t>(result.len));
            }
            // Counts zero runs as well as data, which is why the sum must come to the full file
            // size even though less was written.
            delivered += result.len;
        },
        nullptr, nullptr);
    // The size is already known before restore() is called.
    EXPECT_EQ(whole.getFileSize(), size);
    // Blocks until the restore is over. The descriptor is closed and the counters are read right
    // after it, and the callback holds references to both.
    whole.restore();
    ::close(fd);
    EXPECT_EQ(fileEnds, 1);
    EXPECT_EQ(delivered, size);
    // cmp exits with 0 only if content and length both match, so this also covers the skipped zero
    // runs and the ftruncate.
    EXPECT_EQ(palisor::testing::runCommand({"cmp", source, restored}).status, 0) << "the restored file differs";
    EXPECT_GT(whole.getProgress(), 0u);
    EXPECT_GT(whole.getDataSize(), 0u);
    EXPECT_LT(whole.getDataSize(), size) << "zero runs hold no data";
    // Each of the default four readers reads on a connection of its own, none on the opener's.
    const std::set<std::string> readers = connectionsOf("ReadFile");
    EXPECT_EQ(readers.size(), 4u);
    for (const std::string& opener : connectionsOf("OpenFile")) {
        EXPECT_EQ(readers.count(opener), 0u) << opener;
    }

    // Ranges: unaligned, empty, up to the end; with the defaults and with many small jobs, batches
    // and readers.
    ExtraOpt small;
    // The range of 3 MiB + 5 bytes below starts 17 bytes into chunk 100 and ends 22 bytes into
    // chunk 868. It touches 769 chunks, so budgets this small cut it into far more jobs than the
    // defaults do, and both ends need clamping.
    small.threadNum.vyreRead = 8;
    small.threadNum.write = 3;
    small.chunkNumPerThread = 7;
    small.maxBlockPerVyreRequest = 3;
    struct Range {
        uint64_t offset, len;
        const ExtraOpt* opt;
    };
    for (const Range range :
         {Range{4096 * 100 + 17, 3 * MiB + 5, nullptr}, Range{4096 * 100 + 17, 3 * MiB + 5, &small},
          Range{12345, 0, nullptr}, Range{size - 70000, 70000, &small}, Range{size - 1, 1, nullptr}}) {
        // A new object for each range: once a FileEnd is recorded, any further data result counts
        // as a failure.
        Collected collected;
        Restorer part(stream, orvik::Path("vm/big.img"), range.offset, range.len, collected.callback(), nullptr,
                      range.opt);
        part.restore();
        // bytes() also checks that the pieces have no gap or overlap and stay inside the range.
        // For the range of length 0 at 12345 both sides are empty, yet one FileEnd is still due.
        EXPECT_EQ(collected.bytes(range.offset, range.offset + range.len), image.bytes.substr(range.offset, range.len))
            << "range at " << range.offset;
        EXPECT_EQ(collected.fileEnds, 1);
        // FileEnd reports the end of the requested range and not the end of the file: for the
        // empty range that is 12345.
        EXPECT_EQ(collected.fileEndOffset, range.offset + range.len);
        EXPECT_TRUE(collected.fileEndOnCaller);
    }
    // The constructor itself refuses the range, so the null callback is never needed. Offset 1
    // plus the full size ends one byte past the file, while the range of one byte at size - 1
    // above ends exactly on it and is accepted.
    expectError<orvik::exception::InvalidArgument>(
        [&] { Restorer(stream, orvik::Path("vm/big.img"), 1, size, nullptr, nullptr, nullptr); },
        "file[vm/big.img], offset [1] (len [" + std::to_string(size) + "]) exceed file size: [" + std::to_string(size) +
            "]");

    // The block reader walks the file's layout to its end marker.
    BlockReader blocks(stream, orvik::Path("vm/big.img"), 100);
    std::list<BlockReader::Info> layout;
    // Each read returns a batch and the offset to ask for next. UINT64_MAX is the end marker and
    // must not be passed back in as an offset.
    for (uint64_t next = 0; next != UINT64_MAX;) {
        auto [batch, after] = blocks.read(next);
        EXPECT_LE(batch.size(), 100u);
        // splice moves the list nodes over without copying and leaves the batch empty, so the
        // batch size has to be checked before it.
        layout.splice(layout.end(), batch);
        next = after;
    }
    // Walks the layout and expects each block to begin where the one before ended, starting at 0.
    uint64_t covered = 0;
    bool zeros = false;
    for (const BlockReader::Info& info : layout) {
        EXPECT_EQ(info.offset, covered);
        EXPECT_EQ(info.len % 4096, 0u);
        covered = info.endOff();
        zeros = zeros || info.isZero;
    }
    // Blocks are whole chunks, so the layout cannot end exactly on an uneven size. For 268434456
    // bytes the first chunk boundary that covers them is 268435456, hence "at least" and not
    // "equal".
    EXPECT_GE(covered, size);
    EXPECT_TRUE(zeros);

    // A fragment from the middle of a block: only its bytes, and the blocks as located.
    FragmentRestorer fragment(stream, orvik::Path("vm/big.img"));
    Collected collected;
    // This is 1234 bytes into chunk 1280, so the range starts and ends inside a chunk.
    const uint64_t start = 5 * MiB + 1234;
    const orvik::BlockInfoList located = fragment.restore(start, 2 * MiB, collected.callback(), nullptr, nullptr);
    EXPECT_EQ(collected.bytes(start, start + 2 * MiB), image.bytes.substr(start, 2 * MiB));
    // Unlike the whole-range restorer, the fragment restorer delivers its results on the calling
    // thread.
    EXPECT_FALSE(collected.otherThreads);
    ASSERT_FALSE(located.empty());
    EXPECT_LT(located.front().offset, start) << "blocks are returned as located, not clamped";
    for (const orvik::BlockInfo& block : located) {
        // A located block has to be one the block reader also reported, with the same start,
        // length and zero flag. chunkCount counts chunks of 4096 bytes, while Info holds its
        // length in bytes.
        const bool inLayout = std::any_of(layout.begin(), layout.end(), [&](const BlockReader::Info& info) {
            return info.offset == block.offset && info.len == block.chunkCount * 4096 && info.isZero == block.isZero;
        });
        EXPECT_TRUE(inLayout) << block.str();
    }
    EXPECT_EQ(fragment.getDataSize(0, size), whole.getDataSize());
    expectError<orvik::exception::InvalidArgument>([&] { fragment.getDataSize(1, size); },
                                                   "exceed file size: [" + std::to_string(size) + "]");
}

// The call counts add up over the whole test, so each check builds on the calls made before it and
// the order of the steps matters.
TEST_F(RestoreEndToEnd, TheServerStreamIsMadeOnceOnFirstUseAndClosedByTheLastHolder)
{
    startServer();
    makeRepository(false);
    const SourceImage image = unevenImage(2 * MiB);
    backUp("vm/small.img", image);

    // The only reference is dropped at once, without a restorer having used the stream.
    restoreStream().reset();
    EXPECT_EQ(callsOf("CreateStream"), 0u) << "a stream without readers costs no server call";
    EXPECT_EQ(callsOf("CloseStream"), 0u);

    // A creation that fails leaves the stream to the next restorer.
    _server->script(restoreMethod("CreateStream"), {Outcome::status(grpc::StatusCode::PERMISSION_DENIED, "no")});
    StreamPtr stream = restoreStream();
    // The first use is the restorer's constructor, so the scripted refusal surfaces there and no
    // file gets opened.
    expectError<orvik::exception::server::GrpcPermissionDenied>(
        [&] { FragmentRestorer(stream, orvik::Path("vm/small.img")); }, "");
    // The failed creation left no token behind, so there is nothing to keep alive yet. The same
    // call succeeds further down, once a restorer has created the stream.
    expectError<orvik::exception::InvalidArgument>([&] { StreamAction::keepAlive(stream); }, "dedupToken empty");

    // Two restorers from two threads: one creation, both read.
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 2; ++i) {
        // std::launch::async gives each restorer a thread of its own; without it the work could be
        // put off until get() and run one after the other. The lambda refers to stream and image,
        // which outlive the futures.
        readers.push_back(std::async(std::launch::async, [&] {
            // Built inside the task, so its notion of the calling thread is the thread that runs
            // the restore.
            Collected collected;
            Restorer(stream, orvik::Path("vm/small.img"), collected.callback(), nullptr, nullptr).restore();
            return collected.bytes(0, image.size());
        }));
    }
    for (auto& reader : readers) {
        // get() rethrows whatever the task threw, so a failed restore fails the test here.
        EXPECT_EQ(reader.get(), image.bytes);
    }
    EXPECT_EQ(callsOf("CreateStream"), 2u) << "the failed one and one more";
    // The last recorded creation is the one that succeeded. The request names the file of the
    // restorer that triggered it.
    const auto created = _server->callsOf(restoreMethod("CreateStream")).back();
    RestoreRpc::CreateStream::Request request;
    ASSERT_TRUE(created.parseRequest(request));
    EXPECT_EQ(request.file_path(), "vm/small.img");
    StreamAction::keepAlive(stream);
    EXPECT_EQ(_service->openRestoreStreams(), 1u);
    // The restorers were temporaries and are gone, so this is the last reference. The close call
    // must have been made by the time reset() returns, as it is counted on the next line.
    stream.reset();
    EXPECT_EQ(callsOf("CloseStream"), 1u);
    EXPECT_EQ(_service->openRestoreStreams(), 0u);
    EXPECT_EQ(callsOf("CloseFile"), callsOf("OpenFile")) << "every file opened was closed";
}

TEST_F(RestoreEndToEnd, AnAbortedProcessCancelsTheStreamsCreation)
{
    // A port nobody listens on: the call must fail before it is tried.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname then
    // reads back the number, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::close(probe);
    // The switch is one-way for the process, so it is thrown in a child.
    palisor::testing::runInForkedChild(
        [] {},
        [port] {
            // Must come before the stream's first use, because the creation checks it then.
            StreamAction::enableTransferAborted();
            StreamPtr stream =
                createAndInitStream(agent_test::krtDestination(port, ""), {}, std::nullopt, std::nullopt, std::nullopt);
            // Constructing the block reader is what would create the server stream. The error has
            // to be Cancel and not a connection failure, which shows that the check comes before
            // the call.
            expectError<orvik::exception::Cancel>([&] { BlockReader(stream, orvik::Path("any.img"), 10); },
                                                  "action is aborted");
        });
}

TEST_F(RestoreEndToEnd, ServerAnswersThatCannotBeRightFailTheRestoreWithoutFileEnd)
{
    startServer();
    makeRepository(false);
    const SourceImage image = unevenImage(4 * MiB);
    backUp("vm/faults.img", image);
    StreamPtr stream = restoreStream();
    // A genuine restore first yields the file's real blocks. The forged answers below are built
    // from them, so each one is wrong in a single respect and fails for that reason alone.
    orvik::BlockInfoList real;
    {
        FragmentRestorer probe(stream, orvik::Path("vm/faults.img"));
        real = probe.restore(
            0, image.size(), [](const ReadResult&) {}, nullptr, nullptr);
    }
    // Guards the access to the third block below.
    ASSERT_GT(real.size(), 2u);
    RestoreRpc::LocateBlock::Response firstBlocks;
    auto* block = firstBlocks.add_blocks();
    block->set_is_zero(real.front().isZero);
    block->set_offset(real.front().offset);
    block->set_chunk_count(real.front().chunkCount);
    // The first and the third block: the second one's bytes are missing between them.
    RestoreRpc::LocateBlock::Response gapped = firstBlocks;
    const orvik::BlockInfo& third = *std::next(real.begin(), 2);
    auto* afterGap = gapped.add_blocks();
    afterGap->set_is_zero(third.isZero);
    afterGap->set_offset(third.offset);
    afterGap->set_chunk_count(third.chunkCount);
    const RestoreRpc::LocateBlock::Response none;
    RestoreRpc::ReadFile::Response shortRead;
    // The length is passed explicitly because the literal starts with NUL bytes, which would
    // otherwise end the string at once. The prefix announces 32 bytes of metadata in big-endian
    // order but only "ab" follows: 6 bytes in all, where at least 36 are needed.
    shortRead.set_blocks(std::string("\0\0\0\x20", 4) + "ab");

    struct Fault {
        const char* name;
        std::string method;
        std::vector<Outcome> outcomes;
        std::string error;
    };
    // The outcomes are handed out in order, one per call. In the first two cases the opening batch
    // is genuine, so the restore gets as far as the end of the first block and the error names
    // that offset.
    const Fault faults[] = {
        {"no block mid-range",
         "LocateBlock",
         {Outcome::reply(firstBlocks), Outcome::reply(none)},
         "server located no block at offset [" + std::to_string(real.front().endOff()) + "]"},
        {"a batch that does not move on",
         "LocateBlock",
         {Outcome::reply(firstBlocks), Outcome::reply(firstBlocks)},
         "out of order for offset [" + std::to_string(real.front().endOff()) + "]"},
        {"a gap between two blocks",
         "LocateBlock",
         {Outcome::reply(gapped)},
         "after a gap from [" + std::to_string(real.front().endOff()) + "]"},
        {"a short read answer",
         "ReadFile",
         {Outcome::reply(shortRead)},
         "impossible, dataSize [6] should not be less then meta size [32] + 4"},
    };
    for (const Fault& fault : faults) {
        for (const bool fragmented : {false, true}) {
            // Scripted again for each restorer, because the run before has used the answers up.
            _server->script(restoreMethod(fault.method), fault.outcomes);
            Collected collected;
            const std::string message = palisor::testing::messageOf([&] {
                if (fragmented) {
                    FragmentRestorer(stream, orvik::Path("vm/faults.img"))
                        .restore(0, image.size(), collected.callback(), nullptr, nullptr);
                } else {
                    Restorer(stream, orvik::Path("vm/faults.img"), collected.callback(), nullptr, nullptr).restore();
                }
            });
            EXPECT_NE(message.find(fault.error), std::string::npos) << fault.name << ": " << message;
            // FileEnd tells the receiver that the range is complete, so it must not follow an
            // error.
            EXPECT_EQ(collected.fileEnds, 0) << fault.name;
            // Drops answers the failed restore did not get to, so that the next round starts from
            // the real server's behaviour.
            _server->script(restoreMethod(fault.method), {});
        }
    }

    // A server that fails to read its stored chunks answers the read with an error, which ends the
    // restore; no reader waits for an answer that never comes.
    std::vector<std::filesystem::path> buckets;
    // The paths are gathered before anything is renamed, because changing a directory while
    // iterating over it leaves open which entries are still visited.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(_pool.path())) {
        if (entry.is_regular_file()) {
            buckets.push_back(entry.path());
        }
    }
    // Without a bucket the loop below would do nothing and the restore would succeed.
    ASSERT_FALSE(buckets.empty());
    for (const std::filesystem::path& bucket : buckets) {
        std::filesystem::rename(bucket, bucket.string() + ".gone");
    }
    _service->serveBucketsFrom(_pool.path());
    for (const bool fragmented : {false, true}) {
        Collected collected;
        const std::string message = internalErrorOf(stream, "vm/faults.img", image.size(), fragmented, collected);
        // The message names ReadFile, so opening the file and locating its blocks still worked and
        // the read itself failed.
        EXPECT_NE(message.find(restoreMethod("ReadFile")), std::string::npos) << message;
        EXPECT_EQ(collected.fileEnds, 0);
    }
}

// A read that fails while the reads after it are already under way fails the restore with its
// own error and without FileEnd; what was delivered before it is the image's.
TEST_F(RestoreEndToEnd, AReadThatFailsMidRestoreFailsItWithItsError)
{
    startServer();
    makeRepository(false);
    const SourceImage image = unevenImage(24 * MiB);
    backUp("vm/late-fault.img", image);
    StreamPtr stream = restoreStream();
    // The stored chunks are in the order the backup wrote them: with the last half of each bucket
    // gone, the reads of the image's start still succeed and a later one fails.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(_pool.path())) {
        if (entry.is_regular_file()) {
            // Shortening a file leaves the directory entries as they are, so it can be done during
            // the iteration.
            std::filesystem::resize_file(entry.path(), entry.file_size() / 2);
        }
    }
    _service->serveBucketsFrom(_pool.path());
    for (const bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragment restore" : "whole-range restore");
        Collected collected;
        const std::string message = internalErrorOf(stream, "vm/late-fault.img", image.size(), fragmented, collected);
        EXPECT_NE(message.find(restoreMethod("ReadFile")), std::string::npos) << message;
        EXPECT_EQ(collected.fileEnds, 0);
        // What was delivered before is the image's; one job at a time, the start always is.
        for (const auto& [offset, piece] : collected.pieces) {
            // The pieces are compared one by one and not through bytes(), since what arrived
            // before the error may have gaps.
            EXPECT_EQ(piece, image.bytes.substr(offset, piece.size())) << offset;
        }
        // Only the fragment restore is sure to have delivered the piece at 0. With several readers
        // the failure can end the whole-range restore before its first piece is handed out.
        EXPECT_TRUE(!fragmented || collected.pieces.count(0) == 1);
    }
}

TEST_F(RestoreEndToEnd, AnEncryptedFileRestoresWithTheDataKeysOfTheKeyService)
{
    // Set up before the backup, so the search for keys at the end covers the backup's log lines as
    // well as the restores'.
    palisor::testing::CapturedLog<Logger> log;
    palisor::testing::LoopbackCloudServices cloud;
    palisor::testing::TempDir workingSpace;
    const palisor::testing::ScopedEnv space("VYRE_WORKING_SPACE", workingSpace.path());
    // Sends the key requests to the loopback service. The variable has to be in place before the
    // first restore that needs a data key.
    const palisor::testing::ScopedEnv restoreUrl(
        "VYRE_RESTORE_SERVICE_URL", cloud.http2BaseUrl(palisor::testing::LoopbackCloudServices::Service::Restore));
    palisor::testing::StatefulBackupService::Settings settings;
    startServer(settings);
    makeRepository(true);
    const SourceImage image = unevenImage(3 * MiB);
    backUp("vm/secret.img", image);

    const auto [privatePem, publicPem] = rsaPemPair();
    // The data key goes out encrypted with the public key, so the restore can use it only with the
    // matching private key.
    const std::string wrapped = DedupEngine::RSAEncrypt(agent_test::DataKey, publicPem, false);
    Json::Value keys(Json::arrayValue);
    // The id has to be the one the backup server put on the chunks, or the key would be fetched
    // but not found for them. Both come from the same settings.
    keys[0]["id"] = Json::UInt64(settings.dataKeyId);
    keys[0]["data"] = orvik::toBase64(wrapped, orvik::Base64Mode::STANDARD);
    cloud.setStanding(palisor::testing::LoopbackCloudServices::Service::Restore, "GET",
                      "/perennial/restore/v1/stream/enc-datakey",
                      {200, Json::FastWriter().write(keys), {{"Content-Type", "application/json"}}});

    StreamPtr stream = restoreStream();
    // Without the private key the ciphertext is refused, never decompressed.
    Collected refused;
    expectError<orvik::exception::Exception>(
        [&] {
            FragmentRestorer(stream, orvik::Path("vm/secret.img"))
                .restore(0, MiB, refused.callback(), nullptr, nullptr);
        },
        "encrypted data and no private key");
    expectError<orvik::exception::Exception>(
        [&] { Restorer(stream, orvik::Path("vm/secret.img"), refused.callback(), nullptr, nullptr).restore(); },
        "encrypted data and no private key");
    EXPECT_EQ(refused.fileEnds, 0);

    // Kept until the end of the test, since the readers below work on its descriptor.
    FragmentRestorer opener(stream, orvik::Path("vm/secret.img"));
    DedupAgent::VyreReaderPtr reader = std::make_unique<DedupAgent::VyreFileReader>(stream->auth(), opener.getFd());
    Collected collected;
    // Byte 12293 of the file, 5 bytes into chunk 3, so decrypted data has to be cut at the front
    // as well.
    const uint64_t start = 4096 * 3 + 5;
    fragmentRestore(stream->auth(), std::make_unique<DedupEngine::DecryptKey>(privatePem), reader, start,
                    image.size() - start, collected.callback(), ExtraOpt{});
    EXPECT_EQ(collected.bytes(start, image.size()), image.bytes.substr(start));
    // The two refused restores count here too: without a private key they asked for no data key.
    EXPECT_EQ(cloud
                  .requestsTo(palisor::testing::LoopbackCloudServices::Service::Restore, "GET",
                              "/perennial/restore/v1/stream/enc-datakey")
                  .size(),
              1u)
        << "the data key is fetched once and kept";

    // The whole range over the three-stage pipeline, with the defaults and with many small jobs
    // and readers: decrypted before it is decompressed, byte-exact.
    ExtraOpt small;
    small.threadNum.vyreRead = 4;
    small.threadNum.write = 3;
    small.chunkNumPerThread = 5;
    small.maxBlockPerVyreRequest = 2;
    // Gives each further reader of the pipeline an object of its own on the descriptor it is
    // passed.
    const AllocReaderCB allocReader = [&](int fd) -> DedupAgent::VyreReaderPtr {
        return std::make_unique<DedupAgent::VyreFileReader>(stream->auth(), fd);
    };
    for (const ExtraOpt& opt : {ExtraOpt{}, small}) {
        // Reader and private key are made anew for each round, so no round depends on what the one
        // before left of them.
        DedupAgent::VyreReaderPtr wholeReader =
            std::make_unique<DedupAgent::VyreFileReader>(stream->auth(), opener.getFd());
        Collected whole;
        privateRestore(stream->auth(), std::make_unique<DedupEngine::DecryptKey>(privatePem), wholeReader, 0,
                       image.size(), whole.callback(), nullptr, allocReader, opt);
        EXPECT_EQ(whole.bytes(0, image.size()), image.bytes);
        EXPECT_EQ(whole.fileEnds, 1);
        EXPECT_EQ(whole.fileEndOffset, image.size());
    }

    const std::string logged = log.text();
    // The data key is looked for in its raw form and in its wrapped form as sent by the key
    // service, next to the private key and the value that restoreStream passes in the decrypt
    // parameters.
    for (const std::string& secret :
         {agent_test::DataKey, privatePem, orvik::toBase64(wrapped, orvik::Base64Mode::STANDARD), std::string("tlk")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a key reached the log";
    }
}

} // namespace
