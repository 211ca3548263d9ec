// Cutting image ranges at 4096-byte boundaries and joining adjacent pipeline records into block-aligned ones.
#pragma once

#include <cstdint>
#include <vector>

#include "perenna-client/base/pobject.h"

struct AlignedPiece {
    uint64_t offset = 0;
    uint64_t length = 0;

    bool operator==(const AlignedPiece&) const = default;
};

// At most three pieces: an unaligned head, an aligned body, a tail shorter than 4096.
std::vector<AlignedPiece> splitAligned(uint64_t offset, uint64_t length);

// Grows `left` (which must start on a 4096-byte boundary) by the adjacent `right`: lengths added, flags combined,
// buffers joined (a side without "buffer" gives zeros). 0, or -1 with nothing changed. `right` keeps its buffer.
int mergeBlocks(PObject& left, const PObject& right);
