// Whether the agent is cut off from the management server, for the whole process, and whether the long poll owes
// the re-synchronisation of a reconnection. Disconnected at start, so the first contact counts as a reconnection.
#pragma once

#include "orvik/threads/annotated_mutex.h"

class ConnectionState {
public:
    static ConnectionState& instance();

    // Cut off (true), which also owes a re-synchronisation; or connected again (false), once the server answered. An
    // answer that comes before the long poll's connection leaves a re-synchronisation owed as it was.
    void setDisconnected(bool disconnected);
    bool isDisconnected();
    // Whether a re-synchronisation is owed; it is no longer once asked.
    bool takeResynchronisation();

    // From now on every exchange that the management server answers marks the agent connected.
    static void followServerAnswers();

    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

private:
    ConnectionState() = default;

    orvik::threads::Mutex _mutex;
    bool _disconnected ORVIK_GUARDED_BY(_mutex) = true;
    bool _resynchronisationOwed ORVIK_GUARDED_BY(_mutex) = true;
};
