// The repository stream of the current backup, shared by the backup jobs and the upload workers.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "helper/stream.h"
#include "orvik/threads/annotated_mutex.h"

class StreamHelperHolder {
public:
    static StreamHelperHolder& instance();

    // A new stream helper for the four strings becomes the current stream; the previous one goes when its last
    // holder lets go.
    std::shared_ptr<Helper::Stream> acquire(const std::string& mainAccountId, const std::string& streamToken,
                                            const std::string& privateKey, const std::string& credentialId);
    // The current stream and its dedup stream token; empty when there is none.
    std::pair<std::shared_ptr<Helper::Stream>, std::string> get();
    // No current stream; holders keep theirs.
    void reset();

private:
    StreamHelperHolder() = default;

    orvik::threads::Mutex _mutex;
    std::shared_ptr<Helper::Stream> _stream ORVIK_GUARDED_BY(_mutex);
    std::string _streamToken ORVIK_GUARDED_BY(_mutex);
};
