/*
 * Checks the life of pool buffers: a lease is filled, cut into slices that act as chunks, and
 * dropped, while the pool's counters show where the buffer is. A buffer counts as out while its
 * lease or a slice of it lives, and turns free once the last holder goes. The first test follows
 * one buffer through copy, compression and move, the second covers slice bounds and the limit on
 * free buffers, and the third drops slices from several threads at once.
 */
#include "zelmdedup-engine/util/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "orvik/exception/exception"

namespace {

using DedupEngine::Chunk;
using DedupEngine::ChunkBufferPool;
using DedupEngine::PooledBuffer;

constexpr size_t Block = 4096;
constexpr size_t Blocks = 16;

// Block n is filled with the letter 'a' + n, so block 3 reads 'd' and a slice cut at the wrong
// offset shows in its first byte.
PooledBuffer filledBuffer(ChunkBufferPool& pool)
{
    PooledBuffer buffer = pool.lease();
    for (size_t block = 0; block < Blocks; ++block) {
        std::memset(buffer.data() + block * Block, static_cast<int>('a' + block), Block);
    }
    return buffer;
}

TEST(ChunkBufferPool, SlicesShowTheBufferAndKeepItOutUntilTheLastGoes)
{
    const auto pool = ChunkBufferPool::create(Blocks * Block, 4);
    std::vector<Chunk> chunks;
    const char* bytes = nullptr;
    {
        PooledBuffer buffer = filledBuffer(*pool);
        bytes = buffer.data();
        for (size_t block = 0; block < Blocks; ++block) {
            chunks.push_back(buffer.slice(block * Block, Block));
        }
    }
    EXPECT_EQ(pool->buffersOut(), 1u) << "the slices hold the buffer after the lease is gone";
    EXPECT_EQ(chunks[3].cdata(), bytes + 3 * Block) << "a slice is the buffer's bytes, not a copy";
    EXPECT_EQ(chunks[3].size(), Block);
    EXPECT_EQ(chunks[3].cdata()[0], 'd');

    // A copy is the chunk's own; a compressed chunk lets its slice go; a moved one hands it on.
    const Chunk copy = chunks[0];
    EXPECT_NE(copy.cdata(), chunks[0].cdata());
    ASSERT_TRUE(chunks[1].tryCompress(DedupEngine::CompressType::Lz4));
    Chunk moved = std::move(chunks[2]);
    EXPECT_TRUE(chunks[2].empty());
    EXPECT_EQ(moved.cdata(), bytes + 2 * Block);
    // The moved chunk was taken out of the vector before this, so its slice alone still keeps the
    // buffer out.
    chunks.clear();
    EXPECT_EQ(pool->buffersOut(), 1u);
    moved.clear();
    EXPECT_EQ(pool->buffersOut(), 0u);
    EXPECT_EQ(pool->buffersFree(), 1u) << "back in the pool exactly once";

    // The lease is a temporary that ends with this statement, which is why the free count is 1
    // again on the next line.
    EXPECT_EQ(pool->lease().data(), bytes) << "the next lease reuses the returned buffer";
    EXPECT_EQ(pool->buffersFree(), 1u);
}

TEST(ChunkBufferPool, RefusesSlicesOutsideTheBufferAndKeepsOnlyItsShareOfFreeBuffers)
{
    const auto pool = ChunkBufferPool::create(Blocks * Block, 2);
    {
        PooledBuffer buffer = pool->lease();
        // Offset 61441 plus 4096 ends at 65537, one byte past the 65536-byte buffer.
        EXPECT_THROW(buffer.slice(Blocks * Block - Block + 1, Block), orvik::exception::InvalidArgument);
        EXPECT_THROW(buffer.slice(0, 0), orvik::exception::InvalidArgument);
        EXPECT_THROW(buffer.slice(Blocks * Block + 1, 1), orvik::exception::InvalidArgument);
        EXPECT_EQ(buffer.slice(Blocks * Block - 1, 1).size(), 1u);
        std::vector<PooledBuffer> more;
        more.push_back(pool->lease());
        // With the first lease this makes three from a pool created with 2: the number does not
        // limit leases, only how many returned buffers are kept.
        more.push_back(pool->lease());
        EXPECT_EQ(pool->buffersOut(), 3u);
    }
    EXPECT_EQ(pool->buffersOut(), 0u);
    EXPECT_EQ(pool->buffersFree(), 2u);
}

// Stages let slices go on their own threads in any order; each buffer must come back once, whoever
// drops the last slice.
TEST(ChunkBufferPool, SlicesLetGoOnManyThreadsReturnEachBufferOnce)
{
    constexpr size_t Threads = 4;
    constexpr size_t Rounds = 50;
    const auto pool = ChunkBufferPool::create(Blocks * Block, 8);
    for (size_t round = 0; round < Rounds; ++round) {
        std::vector<std::vector<Chunk>> perThread(Threads);
        std::vector<const char*> buffers;
        for (size_t leased = 0; leased < 3; ++leased) {
            PooledBuffer buffer = filledBuffer(*pool);
            buffers.push_back(buffer.data());
            for (size_t block = 0; block < Blocks; ++block) {
                // Shifting by the lease number gives each thread 4 slices of each of the 3
                // buffers, so the threads compete to drop the last one.
                perThread[(block + leased) % Threads].push_back(buffer.slice(block * Block, Block));
            }
        }
        std::vector<std::thread> threads;
        for (auto& chunks : perThread) {
            threads.emplace_back([&chunks] {
                for (size_t i = 0; i < chunks.size(); ++i) {
                    // Chunks 0, 3, 6 and 9 of a thread's 12 let go early by compressing, the
                    // others in clear().
                    if (i % 3 == 0) {
                        chunks[i].tryCompress(DedupEngine::CompressType::Lz4);
                    }
                    chunks[i].data()[0] ^= 1;
                }
                chunks.clear();
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(pool->buffersOut(), 0u) << "round " << round;
        // Three stay below the limit of 8, so a lost or doubly returned buffer would change this
        // count.
        ASSERT_EQ(pool->buffersFree(), 3u) << "round " << round;
    }
}

} // namespace
