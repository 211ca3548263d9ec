// Reads a byte range of a device in chunks: areas the filters call unneeded are skipped with seeks, known bad
// clusters are stepped over, transient failures are retried, an I/O error falls back to cluster-sized reads and
// a cluster that still fails is skipped, and a device that ends early is filled. One result per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "file_interface.h"

enum class ReadCode : int32_t {
    Nothing = 0,
    Data = 1,
    Skipped = 2,
    ReadError = 3,
    BadBlock = 4,
};

struct ReadResult {
    ReadCode code = ReadCode::Nothing;
    uint64_t offset = 0;
    uint64_t length = 0;
    // Data: aligned to the sector size, the receiver frees it with free.
    char* buffer = nullptr;
    uint64_t duration = 0;
    bool used = false;
    bool changed = false;
    int32_t error = 0;
    int32_t driverStatus = 0;
};

class BlockFileReader {
public:
    void setFile(std::shared_ptr<FileInterface> file) { m_file = std::move(file); }
    void setStart(uint64_t start) { m_current = start; }
    void setEnd(uint64_t end) { m_end = end; }
    void setReadSize(uint64_t readSize) { m_readSize = readSize; }
    void setFallbackBlockSize(uint64_t fallbackBlockSize) { m_fallbackBlockSize = fallbackBlockSize; }
    // `misalignment`: the image offset of device offset 0 modulo `alignment`; an alignment of 0 turns it off.
    void setAlignment(uint64_t alignment, uint64_t misalignment)
    {
        m_alignment = alignment;
        m_misalignment = misalignment;
    }
    void setSectorSize(int32_t sectorSize) { m_sectorSize = sectorSize; }

    // 0, or -1 after logging.
    int init();
    ReadResult readNext();
    // As readNext, but a piece to read comes back as Data without a buffer, passed over as if read; the caller
    // reads it and, when that fails, calls rewind so that readNext takes the piece up again.
    ReadResult planNext();
    // The next piece is [offset, offset + length), read by readNext.
    void rewind(uint64_t offset, uint64_t length);
    // Pieces of a chunk are still waiting for readNext (the fallback reads after an error among them).
    bool inChunk() const { return !m_blocks.empty(); }
    bool isEnd() const { return m_current >= m_end; }
    uint64_t getCurrent() const { return m_current; }
    uint64_t getEnd() const { return m_end; }

private:
    struct Piece {
        uint64_t length = 0;
        bool bad = false;
    };
    struct Chunk {
        bool used = true;
        bool changed = true;
        uint64_t length = 0;
    };

    void divide(uint64_t size);
    Chunk nextChunk();
    // The first run of a needed chunk of `n` bytes: alignment-sized pieces the change filter calls changed, or pieces
    // it calls unchanged with one used answer.
    Chunk neededRun(uint64_t n) const;
    // Nothing with the next piece to read in `piece`, or the skip of an unneeded chunk or a bad piece.
    ReadResult takePiece(Piece& piece);
    ReadResult readPiece(const Piece& piece);
    ReadResult endOfFile(uint64_t start);
    ReadResult failedRead(const Piece& piece);
    ReadResult retry(int32_t error);
    ReadResult skipForward(ReadCode code, uint64_t length, bool used, bool changed);

    uint64_t m_current = 0;
    uint64_t m_end = 0;
    uint64_t m_readSize = 0;
    uint64_t m_fallbackBlockSize = 0;
    uint64_t m_alignment = 0;
    uint64_t m_misalignment = 0;
    int32_t m_sectorSize = 0;
    std::shared_ptr<FileInterface> m_file;
    std::deque<Piece> m_blocks;
    int32_t m_retryCount = 0;
    std::chrono::milliseconds m_retryInterval{1000};
};
