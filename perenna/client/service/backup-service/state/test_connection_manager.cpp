/*
 * Runs connection tests on one thread, which looks for a pending request, tests, and sleeps until
 * the next trigger, the stop or the end of a short pause. The completed flag is the request
 * itself: a trigger clears it and the end of the test sets it again, together with the result.
 * Callers trigger, wait for completion, then read the result.
 */
#include "state/test_connection_manager.h"

#include <algorithm>
#include <string>

#include "agent-backup-utils/utils/utils.h"
#include "orvik/threads/wait_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/connection_test.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr std::chrono::milliseconds kPass{500};

} // namespace

TestConnectionManager& TestConnectionManager::instance()
{
    static TestConnectionManager manager;
    return manager;
}

void TestConnectionManager::start()
{
    PERENNA_LOG_INFO(kComponent, "TestConnectionManager: start to run");
    // Cleared before the thread exists; left over from an earlier stop it would end run() at once.
    _stop = false;
    _thread = std::thread([this] { run(); });
}

void TestConnectionManager::stop()
{
    {
        orvik::threads::MutexLock lock(_mutex);
        // Set under the mutex although atomic: otherwise it could change between the waiter's test
        // and its sleep, and the notification would be lost.
        _stop = true;
    }
    _changed.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
    PERENNA_LOG_INFO(kComponent, "TestConnectionManager: stop");
}

void TestConnectionManager::trigger(Logging logging)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        // While a test is pending the louder level wins, by the enum's order: None after All stays
        // All. After completion the new trigger's level replaces the old one.
        _logging = _completed ? logging : std::max(_logging, logging);
        // A trigger during a running test queues no second one; that test's completion answers
        // both.
        _completed = false;
        _hasConnection = false;
        if (logging == Logging::All) {
            PERENNA_LOG_INFO(kComponent, "trigger test connection");
        }
    }
    _changed.notify_all();
}

bool TestConnectionManager::isCompleted()
{
    orvik::threads::MutexLock lock(_mutex);
    return _completed;
}

bool TestConnectionManager::waitCompleted(std::chrono::milliseconds bound)
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    return orvik::threads::waitUntil(_changed, lock.native(), orvik::threads::waitClockNow() + bound,
                                     [this]() ORVIK_REQUIRES(_mutex) { return _completed; });
}

bool TestConnectionManager::hasConnection()
{
    orvik::threads::MutexLock lock(_mutex);
    return _hasConnection;
}

TestConnectionManager::Logging TestConnectionManager::logging()
{
    orvik::threads::MutexLock lock(_mutex);
    return _logging;
}

void TestConnectionManager::complete(bool hasConnection)
{
    {
        orvik::threads::MutexLock lock(_mutex);
        if (_logging == Logging::All || (hasConnection && _logging == Logging::FoundOnly)) {
            PERENNA_LOG_INFO(kComponent, "Complete test connection: has_connection: %s",
                             hasConnection ? "true" : "false");
        }
        // Result and completion change under one lock, so a waiter that sees the test completed
        // reads its result and not the value reset by the trigger.
        _hasConnection = hasConnection;
        _completed = true;
    }
    _changed.notify_all();
}

void TestConnectionManager::waitForRequest()
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    // A trigger that came during the test has already made this condition true unless the test
    // completed after it.
    orvik::threads::waitUntil(_changed, lock.native(), orvik::threads::waitClockNow() + kPass,
                              [this]() ORVIK_REQUIRES(_mutex) { return !_completed || _stop; });
}

void TestConnectionManager::run()
{
    // The stop is looked at between passes, so a test under way runs to its end before stop() can
    // join.
    while (!_stop) {
        if (!isCompleted()) {
            runTest();
        }
        waitForRequest();
    }
}

void TestConnectionManager::runTest()
{
    std::string publicKey;
    std::string listText;
    Cache::KVService::getInstance().get("dp_pub_key", publicKey);
    Cache::KVService::getInstance().get("dp_ip_list", listText);
    const Json::Value list = agentbackuputils::JsonUtils::FromString(listText);

    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    const std::string storedAddress = connection.dp_ip;

    // A null proxy value means the stored proxy settings: the test goes the way the backups and restores will go,
    // through the stored proxy when there is one and direct when there is none.
    std::string address;
    // Fixed for the test's own lines; complete() reads the level again, so a louder trigger during
    // the test still gets the closing line.
    const bool quiet = logging() != Logging::All;
    const bool ended = Vyre::testConnection(list, publicKey, address, Json::Value(), quiet);
    // The empty address decides that there is no connection; `ended` merely keeps the error line
    // from being logged.
    if (address.empty()) {
        if (!quiet && !ended) {
            PERENNA_LOG_ERROR(kComponent, "Failed to test connection");
        }
        complete(false);
        return;
    }
    if (address != storedAddress) {
        // Loaded again because the test takes time: writing back the copies from before it would
        // undo settings stored meanwhile.
        loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
        Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address, address, address});
        connection.dp_ip = address;
        ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    }
    // Comes last, so that whoever waits for completion finds the new address already in use and
    // stored.
    complete(true);
}
