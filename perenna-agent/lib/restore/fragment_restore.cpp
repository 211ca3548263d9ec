/*
 * Restores a byte range entirely on the calling thread. Blocks are located batch by batch, each
 * batch is cut into jobs, and each job is read, unpacked and written before the next begins, so
 * output follows file order. The located blocks are returned once the end marker was delivered.
 */
#include <limits>
#include <utility>

#include "orvik/exception/throw.h"
#include "zelmdedup-agent/restore/data_reader.h"
#include "zelmdedup-agent/restore/decrypt_info.h"
#include "zelmdedup-agent/restore/restore.h"
#include "zelmdedup-agent/restore/restore_job.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Restore {

orvik::BlockInfoList fragmentRestore(const orvik::AuthInfo& auth, std::unique_ptr<DedupEngine::DecryptKey>&& privateKey,
                                     VyreReaderPtr& vyre, uint64_t startOffset, uint64_t len, WriteCB writeCB,
                                     const ExtraOpt& opt)
{
    // Compares without adding, so the test itself cannot wrap; it makes endOffset below valid.
    if (len > std::numeric_limits<uint64_t>::max() - startOffset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset [%lu] (len [%lu]) exceeds 64 bits", startOffset, len);
    }
    auto window = std::make_shared<SlideWindow>();
    const std::unique_ptr<DecryptInfo> decryptInfo = getDecryptInfo(auth, std::move(privateKey));
    orvik::BlockInfoList located;
    const uint64_t endOffset = startOffset + len;
    uint64_t offset = startOffset;
    while (offset < endOffset) {
        orvik::BlockInfoList batch = vyre->getBlocks(offset, endOffset, opt.maxBlockPerVyreRequest);
        checkLocatedBatch(batch, offset, endOffset);
        located.insert(located.end(), batch.begin(), batch.end());
        // The next lookup resumes where the last block ends, so that end must lie past the old
        // offset for the loop to finish.
        offset = batch.back().endOff();
        while (!batch.empty()) {
            // Ends only when split_blocks has taken every block out of batch.
            const orvik::BlockInfoList jobBlocks = split_blocks(opt.maxBlockPerThread, opt.chunkNumPerThread, batch);
            window->push(get_file_range(jobBlocks));
            const BackupReader::StoredChunks stored = read_blocks(jobBlocks, *vyre);
            const auto [plain, plainSize] =
                unpack_data(stored.metas(), decryptInfo.get(), stored.data(), stored.size());
            // The reader keeps a bare pointer into plain and refers to the metas of stored, so
            // both must outlive it.
            DataReader reader(stored.metas(), plain.get(), plainSize);
            write_file(jobBlocks, startOffset, endOffset, reader, window, writeCB);
        }
    }
    // Sent only after all jobs succeeded; a len of 0 produces this marker alone.
    writeCB(ReadResult{nullptr, endOffset, 0, ReadResult::Type::FileEnd});
    return located;
}

} // namespace DedupAgent::Restore
