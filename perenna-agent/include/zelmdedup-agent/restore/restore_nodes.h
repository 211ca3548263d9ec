// The three stages of the whole-range restore pipeline: read, decompress and write.
#pragma once

#include <cstdint>
#include <memory>

#include "zelmdedup-agent/restore/restore_types.h"
#include <functional>

namespace DedupAgent::Restore {

class DecryptInfo;

using Enqueue = std::function<void(RestoreJobPtr&&)>;

class Node {
public:
    virtual ~Node() = default;
};

// Worker t reads with the t-th reader only.
class ReadNode : public Node {
public:
    // Takes the readers over from the list.
    explicit ReadNode(VyreReaderList& readers);

    void run(RestoreJobPtr&& job, const Enqueue& enqueue, int threadOrderID);

private:
    VyreReader& _findVyreReader(int threadOrderID);

    VyreReaderList _vyreReaders;
};

// Decrypts first when the restore has data keys.
class DecompressNode : public Node {
public:
    explicit DecompressNode(DecryptInfo* decryptInfo) : _decryptInfo(decryptInfo) {}

    void run(RestoreJobPtr&& job, const Enqueue& enqueue, int threadOrderID);

private:
    DecryptInfo* const _decryptInfo;
};

class WriteNode : public Node {
public:
    WriteNode(uint64_t startOffset, uint64_t endOffset, std::shared_ptr<SlideWindow> window, WriteCB writeCB);

    void run(RestoreJobPtr&& job, const Enqueue& enqueue, int threadOrderID);

private:
    const uint64_t _startOffset;
    const uint64_t _endOffset;
    const std::shared_ptr<SlideWindow> _window;
    const WriteCB _writeCB;
};

} // namespace DedupAgent::Restore
