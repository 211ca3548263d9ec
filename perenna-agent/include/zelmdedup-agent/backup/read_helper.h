// Walks a read result range by range, handing out each non-zero range's bytes. It owns copies of
// the ranges and bytes, so it may outlive the stream and the next read.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "zelmdedup-engine/util/cbt.h"

namespace DedupAgent {

class ReadHelper {
public:
    // `data` holds the bytes of the non-zero ranges one after another, `dataSize` of them.
    ReadHelper(uint64_t endOffset, const DedupEngine::CBTList& cbtlist, const char* data, uint32_t dataSize);
    ~ReadHelper();
    ReadHelper(const ReadHelper&) = delete;
    ReadHelper& operator=(const ReadHelper&) = delete;

    // (done, range, its bytes or null for a zero range); done with an all-zero range at the end.
    // A range whose bytes are missing throws and is offered again by the next call.
    std::tuple<bool, DedupEngine::CBT, const char*> read();
    uint64_t endOffset() const;

private:
    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent
