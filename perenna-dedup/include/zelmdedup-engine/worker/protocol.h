// Vocabulary of the conversation between a backup stream and the worker process: command numbers,
// the message header, and the empty bases of the request and response records.
#pragma once

#include <cstdint>

namespace DedupAgent::Worker {

enum Command : uint16_t {
    CMD_NONE = 0,
    CMD_CHECK_CONNECTION_ACCEPT = 1,
    CMD_OPEN_WORKER_STREAM = 2,
    CMD_CLOSE_WORKER_STREAM = 3,
    CMD_OPEN = 4,
    CMD_WRITE_SHM = 5,
    CMD_WRITE_CLONE = 6,
    CMD_CLOSE = 7,
    CMD_NOTIFY = 8,
    CMD_CHECKPOINT = 9,
    CMD_GET_STATISTIC = 10,
    CMD_CREATE_BACKUP_SESSION = 11,
    CMD_GET_BACKUP_PROGRESS = 12,
    CMD_CHANGE_UPLOAD_RATE = 13,
    CMD_GET_DEBUG_STATISTICS = 14,
    CMD_READ = 15,
    CMD_MAX = 16,
};

struct Header {
    int cmd = -1;
    // Written false by every sender; kept for the wire form.
    bool isReq = false;
    // Non-zero announces a raw payload after the record.
    int32_t lenRawPayLoad = 0;

    template <class Archive> void serialize(Archive& ar, const unsigned int /*version*/)
    {
        ar& cmd;
        ar& isReq;
        ar& lenRawPayLoad;
    }
};

struct Request {};
struct Response {};

} // namespace DedupAgent::Worker
