/*
 * Checks decryption of stored chunk runs against data encrypted by a helper in the test.
 * encryptRun plays the writer: it encrypts each chunk separately with an IV taken from that
 * chunk's address, and keeps the plain and the stored bytes side by side. The tests then decrypt a
 * single run with decryptByChunkMeta, or several through decryptChunkWrapper, which leaves the
 * choice of key to a callback. Sizes matter throughout, because a run is only a sequence of chunk
 * lengths over joined bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/random.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/data_key.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_decrypt.h"
#include "zelmdedup-engine/util/crypto_key.h"
#include "zelmdedup-engine/util/crypto_util.h"

using palisor::testing::messageOf;
using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

// A run of stored chunks as the writer of encrypted chunks leaves it: every chunk its own CTR
// stream under the data key, from the IV of its address.
struct EncryptedRun {
    ChunkMeta meta;
    // Joined plain bytes of the run as they were before encryption; for a compressed chunk that
    // means its compressed size, since decompression is not part of these tests.
    std::string plain;
    std::string stored;
};

EncryptedRun encryptRun(const DecryptKey& key, const ChunkAddress& first, const std::vector<CompressInfo>& chunks,
                        uint64_t dataKeyId)
{
    EncryptedRun run{
        {ChunkMapRead(0, first, static_cast<uint16_t>(chunks.size()), 0, false), chunks, dataKeyId}, "", ""};
    ChunkAddress address = first;
    for (const CompressInfo& chunk : chunks) {
        // An uncompressed chunk is 4096 bytes whatever its info says; the other types take the
        // recorded size. Random content is enough, as nothing is decompressed here.
        const std::string plain = orvik::randomBlob(chunk.type == CompressType::None ? 4096 : chunk.size);
        char iv[AES_IV_SIZE];
        getInitialVector(address, iv);
        const OwnedBuffer stored = aes256CtrEncrypt(plain.data(), plain.size(), key.key(), iv);
        run.plain += plain;
        run.stored.append(stored.first.get(), stored.second);
        // Stepping after the IV is taken gives chunk i the address i places after the first. The
        // decrypting side has to step the same way, or every chunk after the first comes out
        // wrong.
        address.advance(1, true);
    }
    return run;
}

// The None entry records size 0 but stands for 4096 bytes, so the run holds 4096 + 1000 + 2000 =
// 7096 bytes.
const std::vector<CompressInfo> kThreeChunks = {
    {CompressType::None, 0}, {CompressType::Lz4, 1000}, {CompressType::ZSTD, 2000}};

} // namespace

TEST(ChunkDecryptTest, InitialVectorIsTheAddressTwiceInBigEndian)
{
    const ChunkAddress address(7, 0x123456789AULL, 8191);
    char iv[AES_IV_SIZE];
    getInitialVector(address, iv);
    EXPECT_EQ(loadBigEndian<uint64_t>(iv), address.exportData());
    EXPECT_EQ(loadBigEndian<uint64_t>(iv + 8), address.exportData());
    // The first constructor argument ends up in the top byte of the exported address, hence in the
    // first byte of the IV.
    EXPECT_EQ(static_cast<uint8_t>(iv[0]), 7u);
}

TEST(ChunkDecryptTest, RunDecryptsChunkByChunkWithTheStoredSizes)
{
    const DecryptKey key(createDataKey());
    const EncryptedRun run = encryptRun(key, ChunkAddress(1, 42, 100), kThreeChunks, 9);
    EXPECT_EQ(getSizeAfterDecrypt(run.meta), 7096u);

    // CTR mode keeps the length, so the stored size is also the size of the output.
    std::string out(run.stored.size(), '\0');
    EXPECT_EQ(decryptByChunkMeta(run.meta, &key, run.stored.data(), out.data(), static_cast<uint32_t>(out.size())),
              7096u);
    EXPECT_EQ(out, run.plain);

    // One byte short: the first two chunks are written, the third is refused before it is touched.
    std::string shortOut(run.stored.size(), 'x');
    const std::string error = messageOf<ex::Exception>([&] {
        decryptByChunkMeta(run.meta, &key, run.stored.data(), shortOut.data(), static_cast<uint32_t>(out.size() - 1));
    });
    EXPECT_NE(error.find(" size is too large: chunkmap["), std::string::npos) << error;
    EXPECT_NE(error.find("dest buffer size[7095], done[5096], chunkLen[2000]"), std::string::npos) << error;
    EXPECT_EQ(shortOut.substr(0, 5096), run.plain.substr(0, 5096));
    EXPECT_EQ(shortOut.substr(5096), std::string(2000, 'x'));
}

TEST(ChunkDecryptTest, AddressesPastTheLastIndexStayInTheirBucket)
{
    const DecryptKey key(createDataKey());
    // The writer's IVs for indexes 8190, 8191, 8192, all in bucket 42.
    const EncryptedRun run = encryptRun(key, ChunkAddress(1, 42, 8190), kThreeChunks, 9);
    std::string out(run.stored.size(), '\0');
    // If the address moved on to another bucket after index 8191, the third chunk would get a
    // different IV and its bytes would not match.
    decryptByChunkMeta(run.meta, &key, run.stored.data(), out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(out, run.plain);
}

TEST(ChunkDecryptTest, RefusesWhatItCannotDecrypt)
{
    const DecryptKey key(createDataKey());
    EncryptedRun run = encryptRun(key, ChunkAddress(1, 42, 0), kThreeChunks, 9);
    std::string out(run.stored.size(), '\0');
    const auto size = static_cast<uint32_t>(out.size());

    // The bracketed flags tell which argument was null: the first stands for the key, the third
    // for the destination.
    EXPECT_NE(messageOf<ex::Exception>([&] {
                  decryptByChunkMeta(run.meta, nullptr, run.stored.data(), out.data(), size);
              }).find(" bad parameter [1,0,0]. chunkmap: [ChunkMapRead"),
              std::string::npos);
    EXPECT_NE(messageOf<ex::Exception>([&] {
                  decryptByChunkMeta(run.meta, &key, run.stored.data(), nullptr, size);
              }).find(" bad parameter [0,0,1]."),
              std::string::npos);
    // AES-256 needs a 32-byte key. The 16-byte one can be constructed, and is refused when it is
    // used.
    const DecryptKey shortKey(std::string(16, 'k'));
    EXPECT_THROW(decryptByChunkMeta(run.meta, &shortKey, run.stored.data(), out.data(), size), ex::InvalidArgument);

    // A copy is changed, so that run.meta stays valid for the checks that follow. One compacted
    // chunk among good ones is enough to refuse the whole run.
    ChunkMeta compacted = run.meta;
    compacted.compressInfo[1].type = CompressType::Compacted;
    EXPECT_NE(messageOf<ex::Exception>([&] {
                  getSizeAfterDecrypt(compacted);
              }).find(" failed to decompress: Compacted. chunkmap: ["),
              std::string::npos);
    // The map counts three chunks but only two infos remain.
    ChunkMeta missingInfo = run.meta;
    missingInfo.compressInfo.pop_back();
    EXPECT_THROW(decryptByChunkMeta(missingInfo, &key, run.stored.data(), out.data(), size), ex::InvalidArgument);
}

TEST(ChunkDecryptTest, WrapperDecryptsEveryRunWithTheKeyItNames)
{
    std::map<uint64_t, std::unique_ptr<DecryptKey>> keys;
    keys[3] = std::make_unique<DecryptKey>(createDataKey());
    keys[4] = std::make_unique<DecryptKey>(createDataKey());
    const EncryptedRun first = encryptRun(*keys[3], ChunkAddress(0, 1, 0), kThreeChunks, 3);
    // Another key, another address and another mix of sizes: 10 + 4096 = 4106 bytes, so a mistake
    // in moving from the first run to the second shows up.
    const EncryptedRun second =
        encryptRun(*keys[4], ChunkAddress(2, 5, 7), {{CompressType::ZSTD, 10}, {CompressType::None, 0}}, 4);
    const ChunkMetaList list = {first.meta, second.meta};
    EXPECT_EQ(sumDataSizeAfterDecrypt(list), 7096u + 4106u);

    const std::string stored = first.stored + second.stored;
    // The wrapper supplies the positions in the source and the output for each run, and the
    // callback looks up the key by the run's id. An id without a key would make at() throw.
    const OwnedBuffer plain = decryptChunkWrapper(
        list, stored.data(), [&keys](const ChunkMeta& meta, const char* src, char* dst, uint32_t dstSize) {
            return decryptByChunkMeta(meta, keys.at(meta.dataKeyId).get(), src, dst, dstSize);
        });
    EXPECT_EQ(std::string(plain.first.get(), plain.second), first.plain + second.plain);

    // An empty callback is not caught beforehand; calling it raises the standard exception, which
    // reaches the caller.
    EXPECT_THROW(decryptChunkWrapper(list, stored.data(), DecryptChunkFn()), std::bad_function_call);
    const OwnedBuffer empty =
        decryptChunkWrapper({}, nullptr, [](const ChunkMeta&, const char*, char*, uint32_t) { return 0u; });
    EXPECT_EQ(empty.second, 0u);
}
