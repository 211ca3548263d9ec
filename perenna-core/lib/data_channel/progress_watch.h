// A time limit on the blocking operations of a data-channel call: a stream operation that waits on
// a server that stopped in the middle of a message, or that keeps a call open without answering,
// would otherwise hold its thread until the stream's deadline of hours.
#pragma once

#include <grpcpp/client_context.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace orvik::data_channel {

// Cancels the call when the operations it spans have not ended in time (the no-progress time-out
// unless given). One thread of the process serves every watch.
class ProgressWatch {
public:
    explicit ProgressWatch(const std::shared_ptr<grpc::ClientContext>& context);
    ProgressWatch(const std::shared_ptr<grpc::ClientContext>& context, std::chrono::milliseconds timeout);
    ~ProgressWatch();
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    // True once the watch cancelled the call.
    bool expired() const { return _expired->load(); }

    // Stops the clock of every watch on the call while it lives, and gives each its whole time
    // again when it ends: a wait the client chose itself (a send-rate limit) is no stall of the
    // server. A call without watches is left alone.
    class Pause {
    public:
        explicit Pause(const grpc::ClientContext* context);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        const grpc::ClientContext* _context;
    };

private:
    std::shared_ptr<std::atomic<bool>> _expired = std::make_shared<std::atomic<bool>>(false);
    uint64_t _id = 0;
};

} // namespace orvik::data_channel
