// Whether the agent is cut off from the management server, for the whole process. Disconnected at start, so the
// first successful contact counts as a reconnection.
#pragma once

#include "orvik/threads/annotated_mutex.h"

class ConnectionState {
public:
    static ConnectionState& instance();

    void setDisconnected(bool disconnected);
    bool isDisconnected();

    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

private:
    ConnectionState() = default;

    orvik::threads::Mutex _mutex;
    bool _disconnected ORVIK_GUARDED_BY(_mutex) = true;
};
