#include "backup_align_worker.h"

#include "event-handlers/backup/file/block_alignment.h"
#include "perenna-client/base/component_log.h"
#include "pipeline_manager.h"

namespace {

constexpr const char* kComponent = "align_worker";
constexpr uint64_t kAlignment = 4096;

} // namespace

void BackupAlignWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "BackupAlignWorker: start to run\n");
    while (!m_manager->isStopped()) {
        if (isUpstreamFinished()) {
            PERENNA_LOG_INFO(kComponent, "BackupAlignWorker: no more incoming object\n");
            if (heldBlock != nullptr) {
                flushHeldBlock(true);
            }
            break;
        }
        auto* record = static_cast<PObject*>(m_inbox.pop(-1));
        if (record == nullptr) {
            continue;
        }
        if (!record->isMember("offset")) {
            handover(record);
            continue;
        }
        const int result = heldBlock != nullptr ? mergeIntoHeldBlock(record) : acceptBlock(record);
        if (result < 0) {
            m_context->setPipelineStatus("error");
            break;
        }
    }
    PERENNA_LOG_INFO(kComponent, "BackupAlignWorker: stop\n");
}

int BackupAlignWorker::acceptBlock(PObject* block)
{
    if (block->get("offset").asUInt64() % kAlignment != 0) {
        PERENNA_LOG_ERROR(kComponent, "get unaligned block without previous block %s\n", block->toString().c_str());
        return -1;
    }
    const uint64_t length = block->get("length").asUInt64();
    if (length % kAlignment != 0) {
        PERENNA_LOG_INFO(kComponent, "Get unaligned lblock %s\n", block->toString().c_str());
        if (length > kAlignment) {
            PERENNA_LOG_WARNING(kComponent, "Got unsplited unligned block\n");
        }
        heldBlock = block;
        return 0;
    }
    handover(block);
    return 0;
}

int BackupAlignWorker::mergeIntoHeldBlock(PObject* block)
{
    if (block->get("image_uuid").asString() != heldBlock->get("image_uuid").asString()) {
        flushHeldBlock(false);
        return acceptBlock(block);
    }
    PERENNA_LOG_INFO(kComponent, "try merge rblock: %s\n", block->toString().c_str());
    if (mergeBlocks(*heldBlock, *block) != 0) {
        PERENNA_LOG_ERROR(kComponent, "merge block failed\n");
        return -1;
    }
    m_manager->release(block);
    if (heldBlock->get("length").asUInt64() % kAlignment != 0) {
        PERENNA_LOG_INFO(kComponent, "block still unaligned after merge: %s\n", heldBlock->toString().c_str());
        return 0;
    }
    PERENNA_LOG_INFO(kComponent, "Unaligned block merged %s\n", heldBlock->toString().c_str());
    handover(heldBlock);
    heldBlock = nullptr;
    return 0;
}

void BackupAlignWorker::flushHeldBlock(bool endOfInput)
{
    if (endOfInput && !heldBlock->get("end_interval").asBool()) {
        PERENNA_LOG_INFO(kComponent, "ignore not end no alignment interval, wait next time resume: %s\n",
                         heldBlock->toString().c_str());
        m_manager->release(heldBlock);
        heldBlock = nullptr;
        return;
    }
    PERENNA_LOG_INFO(kComponent, "merge empty block for avoid dedup not 4K align exception. lblock: %s",
                     heldBlock->toString().c_str());
    const uint64_t length = heldBlock->get("length").asUInt64();
    if (length <= kAlignment) {
        PObject filler;
        filler["length"] = kAlignment - length;
        filler["offset"] = heldBlock->get("offset").asUInt64() + length;
        filler["used"] = false;
        filler["changed"] = false;
        PERENNA_LOG_INFO(kComponent, "empty rblock: %s\n", filler.toString().c_str());
        mergeBlocks(*heldBlock, filler);
        PERENNA_LOG_INFO(kComponent, "Unaligned block merged %s\n", heldBlock->toString().c_str());
    } else {
        PERENNA_LOG_ERROR(kComponent, "lblock invalid, length > alignment size. won't happend: %s\n",
                          heldBlock->toString().c_str());
    }
    handover(heldBlock);
    heldBlock = nullptr;
}
