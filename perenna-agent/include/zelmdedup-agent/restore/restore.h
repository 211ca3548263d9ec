// The two restore algorithms: the whole-range restore over a three-stage pipeline, and the
// fragment restore on the calling thread that also returns the blocks it located.
#pragma once

#include <cstdint>
#include <memory>

#include "orvik/authinfo.h"
#include "orvik/block_info.h"
#include "orvik/threads/timeout_manager.h"
#include "zelmdedup-agent/restore/restore_types.h"

namespace DedupEngine {
class DecryptKey;
}

namespace DedupAgent::Restore {

// Restores [startOffset, startOffset + len) of the file `vyre` has open; returns after the FileEnd
// result was delivered on the calling thread. Data and zero results arrive on the write threads.
void privateRestore(const orvik::AuthInfo& auth, std::unique_ptr<DedupEngine::DecryptKey>&& privateKey,
                    VyreReaderPtr& vyre, uint64_t startOffset, uint64_t len, WriteCB writeCB,
                    orvik::TimeoutCB timeoutCB, AllocReaderCB allocReaderCB, const ExtraOpt& opt);

// Every result on the calling thread, one job at a time; returns the blocks as the server located them.
orvik::BlockInfoList fragmentRestore(const orvik::AuthInfo& auth, std::unique_ptr<DedupEngine::DecryptKey>&& privateKey,
                                     VyreReaderPtr& vyre, uint64_t startOffset, uint64_t len, WriteCB writeCB,
                                     const ExtraOpt& opt);

} // namespace DedupAgent::Restore
