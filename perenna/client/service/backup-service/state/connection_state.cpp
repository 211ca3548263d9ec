/*
 * Keeps two flags under one mutex: the connection state, which follows the latest report, and a
 * debt of re-synchronisation, which outlasts a reconnection until it is taken.
 */
#include "state/connection_state.h"

#include "perenna-client/protocol/api_service.h"

ConnectionState& ConnectionState::instance()
{
    static ConnectionState state;
    return state;
}

void ConnectionState::setDisconnected(bool disconnected)
{
    orvik::threads::MutexLock lock(_mutex);
    _disconnected = disconnected;
    // Reporting a connection never clears the debt; takeResynchronisation reads and clears it
    // under one lock, so two callers cannot both take it.
    _resynchronisationOwed = _resynchronisationOwed || disconnected;
}

bool ConnectionState::isDisconnected()
{
    orvik::threads::MutexLock lock(_mutex);
    return _disconnected;
}

bool ConnectionState::takeResynchronisation()
{
    orvik::threads::MutexLock lock(_mutex);
    const bool owed = _resynchronisationOwed;
    _resynchronisationOwed = false;
    return owed;
}

void ConnectionState::followServerAnswers()
{
    Vyre::ApiService::instance().setAnsweredHook([] { instance().setDisconnected(false); });
}
