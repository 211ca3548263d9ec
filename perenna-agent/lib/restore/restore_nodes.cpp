#include "zelmdedup-agent/restore/restore_nodes.h"

#include <utility>

#include "orvik/exception/throw.h"
#include "zelmdedup-agent/restore/data_reader.h"
#include "zelmdedup-agent/restore/restore_job.h"

namespace DedupAgent::Restore {

ReadNode::ReadNode(VyreReaderList& readers) : _vyreReaders(std::move(readers)) {}

VyreReader& ReadNode::_findVyreReader(int threadOrderID)
{
    if (static_cast<size_t>(static_cast<unsigned>(threadOrderID)) >= _vyreReaders.size()) {
        ORVIK_THROW(orvik::exception::Exception, "thread id [%d] is bigger than vyre readers count [%zu]",
                    threadOrderID, _vyreReaders.size());
    }
    return *_vyreReaders[static_cast<size_t>(threadOrderID)];
}

void ReadNode::run(RestoreJobPtr&& job, const Enqueue& enqueue, int threadOrderID)
{
    job->stored = read_blocks(job->blocks, _findVyreReader(threadOrderID));
    enqueue(std::move(job));
}

void DecompressNode::run(RestoreJobPtr&& job, const Enqueue& enqueue, int)
{
    if (job->stored.size() != 0) {
        std::tie(job->data, job->dataSize) =
            unpack_data(job->stored.metas(), _decryptInfo, job->stored.data(), job->stored.size());
    }
    enqueue(std::move(job));
}

WriteNode::WriteNode(uint64_t startOffset, uint64_t endOffset, std::shared_ptr<SlideWindow> window, WriteCB writeCB)
    : _startOffset(startOffset), _endOffset(endOffset), _window(std::move(window)), _writeCB(std::move(writeCB))
{}

void WriteNode::run(RestoreJobPtr&& job, const Enqueue&, int)
{
    DataReader reader(job->stored.metas(), job->data.get(), job->dataSize);
    write_file(job->blocks, _startOffset, _endOffset, reader, _window, _writeCB);
}

} // namespace DedupAgent::Restore
