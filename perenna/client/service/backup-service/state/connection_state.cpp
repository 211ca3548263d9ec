#include "state/connection_state.h"

ConnectionState& ConnectionState::instance()
{
    static ConnectionState state;
    return state;
}

void ConnectionState::setDisconnected(bool disconnected)
{
    orvik::threads::MutexLock lock(_mutex);
    _disconnected = disconnected;
}

bool ConnectionState::isDisconnected()
{
    orvik::threads::MutexLock lock(_mutex);
    return _disconnected;
}
