/*
 * Restores a byte range through a pipeline of read, decompress and write stages, each with its own
 * number of threads. The calling thread locates the blocks, cuts them into jobs, and records each
 * job's range in the window before queueing it. Readers, nodes and window are locals of
 * privateRestore that the stages work on, so they must outlive the pipeline. The end marker
 * follows a successful join; an error cancels the pipeline and reaches the caller.
 */
#include <limits>
#include <list>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/threads/pipeline.h"
#include "zelmdedup-agent/restore/decrypt_info.h"
#include "zelmdedup-agent/restore/restore.h"
#include "zelmdedup-agent/restore/restore_job.h"
#include "zelmdedup-agent/restore/restore_nodes.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Restore {

namespace {

using RestorePipeline = orvik::Pipeline<RestoreJobPtr>;

// Makes one reader per read thread, each attached to the descriptor the caller's reader already
// has open. A count of 0 or less gives an empty list.
VyreReaderList allocVyreReader(const VyreReader& vyre, const AllocReaderCB& allocReaderCB, int count)
{
    VyreReaderList readers;
    for (int i = 0; i < count; ++i) {
        readers.push_back(allocReaderCB(vyre.getFd()));
    }
    return readers;
}

// A plain cast would turn -1 into 4294967295 threads; anything below 1 becomes 0 instead.
uint32_t threadsOf(int count)
{
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

// Describes the stages in the order a job passes through them. The nodes are captured by
// reference, so they have to live as long as the pipeline built from the result.
std::list<RestorePipeline::NodeInfo> getRestoreNode(ReadNode& read, DecompressNode& decompress, WriteNode& write,
                                                    const ExtraOpt& opt, orvik::TimeoutCB timeoutCB)
{
    // One generic lambda serves all three node types, handing on the worker number so that a node
    // can tell its threads apart.
    const auto body = [](auto& node) {
        return [&node](RestoreJobPtr&& job, const RestorePipeline::Enqueue& next, int worker) {
            node.run(std::move(job), next, worker);
        };
    };
    const uint32_t readThreads = threadsOf(opt.threadNum.vyreRead);
    const uint32_t decompressThreads = threadsOf(opt.threadNum.decompress);
    const uint32_t writeThreads = threadsOf(opt.threadNum.write);
    // The product in 64 bits: a large option must not wrap into a negative or tiny time-out.
    const int64_t writeTimeout = int64_t{opt.timeout} * 1000;
    // Only the write stage gets a time-out and its callback. An option of 30 becomes 30000;
    // 3000000 becomes 3000000000, which would not fit in 32 signed bits.
    return {
        RestorePipeline::NodeInfo(readThreads, size_t{readThreads} * 2, body(read), opt.isProfiling),
        RestorePipeline::NodeInfo(decompressThreads, size_t{decompressThreads} * 2, body(decompress), opt.isProfiling),
        RestorePipeline::NodeInfo(writeThreads, size_t{writeThreads} * 2, body(write), writeTimeout,
                                  std::move(timeoutCB), opt.isProfiling),
    };
}

} // namespace

void privateRestore(const orvik::AuthInfo& auth, std::unique_ptr<DedupEngine::DecryptKey>&& privateKey,
                    VyreReaderPtr& vyre, uint64_t startOffset, uint64_t len, WriteCB writeCB,
                    orvik::TimeoutCB timeoutCB, AllocReaderCB allocReaderCB, const ExtraOpt& opt)
{
    if (len > std::numeric_limits<uint64_t>::max() - startOffset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset [%lu] (len [%lu]) exceeds 64 bits", startOffset, len);
    }
    const uint64_t endOffset = startOffset + len;
    auto window = std::make_shared<SlideWindow>();
    const std::unique_ptr<DecryptInfo> decryptInfo = getDecryptInfo(auth, std::move(privateKey));
    VyreReaderList readers = allocVyreReader(*vyre, allocReaderCB, opt.threadNum.vyreRead);
    ReadNode read(readers);
    DecompressNode decompress(decryptInfo.get());
    WriteNode write(startOffset, endOffset, window, writeCB);
    // Declared after the nodes, readers, window and keys, so it is destroyed before them when the
    // function is left.
    RestorePipeline pipeline(getRestoreNode(read, decompress, write, opt, std::move(timeoutCB)));

    try {
        uint64_t offset = startOffset;
        while (offset < endOffset) {
            orvik::BlockInfoList batch = vyre->getBlocks(offset, endOffset, opt.maxBlockPerVyreRequest);
            checkLocatedBatch(batch, offset, endOffset);
            ORVIK_LOG_INFO("-------- restore: get block range [offset: %ld] [end offset: %ld], max block per request "
                           "[%d]----------\n",
                           static_cast<long>(offset), static_cast<long>(endOffset),
                           static_cast<int>(opt.maxBlockPerVyreRequest));
            for (const orvik::BlockInfo& block : batch) {
                ORVIK_LOG_DEBUG("block[%s]", block.str().c_str());
            }
            offset = batch.back().endOff();
            while (!batch.empty()) {
                const orvik::BlockInfoList jobBlocks =
                    split_blocks(opt.maxBlockPerThread, opt.chunkNumPerThread, batch);
                const FileRange range = get_file_range(jobBlocks);
                // Must precede exec: once queued, the job may be written and its range popped by
                // another thread at any moment.
                window->push(range);
                ORVIK_LOG_DEBUG("-------- restore: split range [offset: %ld] [len: %ld]----------",
                                static_cast<long>(range.offset), static_cast<long>(range.len));
                for (const orvik::BlockInfo& block : jobBlocks) {
                    ORVIK_LOG_DEBUG("-------- restore: block in split %s----------", block.str().c_str());
                }
                RestoreJobPtr job = std::make_shared<RestoreJob>(jobBlocks);
                try {
                    pipeline.exec(job);
                } catch (const orvik::exception::QueueStuck&) {
                    // A stage failed; its own error is what the caller must see.
                    pipeline.join();
                    throw;
                }
            }
        }
    } catch (...) {
        // Reached for lookup and splitting errors as well as failed stages. Cancelling comes
        // before the rethrow, while the nodes and readers still exist.
        pipeline.cancel();
        throw;
    }
    // Waits for the jobs still queued, so the end marker comes after the last write. An error
    // thrown here leaves the function without sending the marker.
    pipeline.join();
    writeCB(ReadResult{nullptr, endOffset, 0, ReadResult::Type::FileEnd});
}

} // namespace DedupAgent::Restore
