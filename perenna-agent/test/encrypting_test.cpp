/*
 * Tests the stage that encrypts new chunks with the stream's data key and an initial vector made
 * from the chunk's address. Jobs go in through feed and come out in _out, where the tests decrypt
 * or count the chunks. One test puts the addressing stage in front, since a key stream must not
 * serve two pieces of data, even across a suspend and resume. The stage is built on the stream, so
 * the stream has to exist first, and the stage is dropped first when the stream is replaced.
 */
#include "module/encrypting.h"

#include <gtest/gtest.h>

#include <map>

#include "module/addressing.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/addressed_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/crypto_util.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using DedupEngine::ChunkAddress;
using DedupEngine::CompressType;
using orvik::exception::InvalidArgument;
using palisor::testing::expectError;

const std::string DataKey(32, 'k');

class EncryptingTest : public agent_test::StageStreamTest {
protected:
    // The stream from openStream is replaced by one that carries the data key. The stage comes
    // last because its constructor refuses a stream without a key.
    void SetUp() override
    {
        openStream();
        _stream.reset();
        auto wrap = std::make_unique<CryptoKeyWrap>();
        wrap->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(DataKey);
        _stream = std::make_unique<StreamState>(*_es, agent_test::krtDestination(_server.port()), std::move(wrap));
        _stage = std::make_unique<EncryptingModule>(*_stream);
    }
    uint64_t feed(std::unique_ptr<Job> job)
    {
        Module::Report report;
        return _stage->run(std::move(job), _out.emit(), report);
    }

    OpenedFilePtr _file = agent_test::openedFile(agent_test::FilePath);
    std::unique_ptr<EncryptingModule> _stage;
    CapturedEmit _out;
};

// CTR combines the data with a key stream by XOR, so this one call both encrypts and decrypts. The
// size is passed on because the result may hold zero bytes.
std::string ctr(const std::string& bytes, const char* iv)
{
    auto [out, size] = DedupEngine::aes256CtrEncrypt(bytes.data(), bytes.size(), DataKey.data(), iv);
    return {out.get(), size};
}

TEST_F(EncryptingTest, EachAddressGivesItsOwnCiphertextThatDecryptsWithTheAddressAlone)
{
    const std::string text = agent_test::textBlock();
    const std::string shortForm = text.substr(0, 300);
    auto job = agent_test::addressedJob(_file);
    agent_test::addNewChunk(*job, ChunkAddress(1, 100, 0), text);
    agent_test::addNewChunk(*job, ChunkAddress(1, 100, 1), text);
    // These 300 bytes are plain text that is merely marked Lz4: the stage encrypts the bytes as
    // they are and passes the mark on.
    agent_test::addNewChunk(*job, ChunkAddress(uint64_t{1}), shortForm, CompressType::Lz4);

    EXPECT_EQ(feed(std::move(job)), 2 * Block + 300);

    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_EQ(_out.nextStages.front(), -1);
    std::vector<std::string> stored;
    for (const AddressedChunk& chunk : _out.at<AddressedJob>(0).refBucketingJob()) {
        stored.push_back(agent_test::bytesOf(chunk.chunk));
        char iv[16];
        DedupEngine::getInitialVector(chunk.addr, iv);
        EXPECT_EQ(ctr(stored.back(), iv), chunk.addr == ChunkAddress(uint64_t{1}) ? shortForm : text)
            << "CTR twice with the same address and key gives the data back";
    }
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_NE(stored[0], text);
    EXPECT_NE(stored[0], stored[1]) << "the same data at two addresses";

    // Address value 1: the vector is 1 in the last byte of each half.
    char one[16] = {};
    one[7] = 1;
    one[15] = 1;
    // Uses a vector written out by hand. The loop above would still pass if getInitialVector
    // changed its layout for both sides; this line would not.
    EXPECT_EQ(stored[2], ctr(shortForm, one));
    EXPECT_EQ(_out.at<AddressedJob>(0).refBucketingJob().begin()->compressType, CompressType::None);
    EXPECT_EQ(std::next(_out.at<AddressedJob>(0).refBucketingJob().begin(), 2)->compressType, CompressType::Lz4);
}

TEST_F(EncryptingTest, AJobWithoutNewChunksPassesUnchanged)
{
    auto job = agent_test::addressedJob(_file);
    // A hole brings no data, so the job has no bucketing part, and the stage must pass it on
    // without creating one.
    job->addSegment(JobType::Hole, 0, 2);
    EXPECT_EQ(feed(std::move(job)), 0u);
    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_FALSE(_out.at<AddressedJob>(0).hasBucketingJob());
}

TEST_F(EncryptingTest, RefusesOtherJobsEmptyChunksAndAStreamWithoutKey)
{
    expectError<InvalidArgument>([&] { feed(std::make_unique<FileJob>(_file, JobType::Zero, 0, Block)); },
                                 "Error: wrong input job type");
    auto job = agent_test::addressedJob(_file);
    job->addBucketing(AddressedChunk(ChunkAddress(1, 100, 0), DedupEngine::Chunk(), CompressType::None));
    try {
        feed(std::move(job));
        // The check sits in the catch block, so without this line a run that throws nothing would
        // pass the test.
        ADD_FAILURE() << "a chunk without data was encrypted";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("plaintext["), std::string::npos);
    }

    _stage.reset();
    _stream.reset();
    _stream = std::make_unique<StreamState>(*_es, agent_test::krtDestination(_server.port()), nullptr);
    // The missing key is reported by the constructor, before any job could pass through
    // unencrypted.
    expectError<InvalidArgument>([&] { EncryptingModule stage(*_stream); },
                                 "Error: no data key to encrypt the stream " + _stream->str());
}

// `n` new chunks of distinct data from block `first` on; `seed` picks the data.
std::unique_ptr<FileJob> newChunksJob(const OpenedFilePtr& file, uint64_t first, uint32_t seed, uint32_t n,
                                      int64_t eofSize = -1)
{
    FileJob::ChunkList chunks;
    for (uint32_t i = 0; i < n; ++i) {
        // The data depends on the seed and not on the place in the file, so two jobs with the same
        // seed hold the same chunks at different offsets.
        const std::string bytes = agent_test::randomBlock(seed + i);
        DedupEngine::ChunkInfo& chunk = chunks.emplace_back((first + i) * Block, bytes.data(), bytes.size());
        chunk.computeFingerprintInplace();
        chunk.setNewType();
    }
    return std::make_unique<FileJob>(file, eofSize, std::move(chunks));
}

TEST_F(EncryptingTest, NoAddressIsEncryptedTwiceAcrossSuspendAndResume)
{
    // The address is the initial vector: a resumed stream that wrote other data at an address it
    // already used would reuse the key stream.
    struct Part {
        const char* name;
        uint32_t newChunks;
        bool endsInHeldRun;
    };
    // Kept across the parts, so emplace also fails for an address that an earlier part has used.
    std::map<uint64_t, std::string> encrypted;
    uint32_t seed = 0;
    for (const Part& part : {Part{"a run held back at the suspend", 40, true},
                             Part{"a bucket filled exactly", DedupEngine::BUCKET_MAX_CHUNK_NUM, false},
                             Part{"a few chunks after the resume", 3, false}}) {
        SCOPED_TRACE(part.name);
        // A stage rebuilt on resume starts in the stream's next free bucket.
        AddressingModule addressing(*_stream);
        CapturedEmit addressed;
        Module::Report report;
        addressing.run(newChunksJob(_file, 0, seed, part.newChunks), addressed.emit(), report);
        if (part.endsInHeldRun) {
            // The same seed repeats the first five chunks at the next file blocks. So short a run
            // of known data is held back, then written as new, which makes 40 + 5 = 45 chunks in
            // this part.
            addressing.run(newChunksJob(_file, part.newChunks, seed, 5), addressed.emit(), report);
        }
        // Brings out the held-back run; without it the first part would count only 40 chunks.
        addressing.flush(addressed.emit());
        addressing.prepareResume();
        // Moves past the seeds already used, 0 to 39 in the first part, so that the next part
        // brings new data.
        seed += part.newChunks;

        _out.jobs.clear();
        for (std::unique_ptr<Job>& job : addressed.jobs) {
            feed(std::move(job));
        }
        uint32_t written = 0;
        for (size_t i = 0; i < _out.jobs.size(); ++i) {
            AddressedJob& job = _out.at<AddressedJob>(i);
            if (!job.hasBucketingJob()) {
                continue;
            }
            for (const AddressedChunk& chunk : job.refBucketingJob()) {
                ++written;
                EXPECT_TRUE(encrypted.emplace(chunk.addr.exportData(), agent_test::bytesOf(chunk.chunk)).second)
                    << chunk.addr.str() << " encrypted twice";
            }
        }
        EXPECT_EQ(written, part.newChunks + (part.endsInHeldRun ? 5 : 0)) << "a short run is written as new";
    }
}

} // namespace
