#include "perenna-client/protocol/connection_test.h"

#include <algorithm>
#include <thread>

#include "orvik/logger.h"
#include "perenna-client/protocol/api_service.h"

namespace Vyre {

namespace {

std::vector<std::string> addressList(const Json::Value& array)
{
    std::vector<std::string> addresses;
    for (const Json::Value& element : array) {
        addresses.push_back(element.asString());
    }
    return addresses;
}

// At most kMaxConcurrentConnectionTests threads, each taking the next untested address in order.
void testGroup(const std::vector<std::string>& group, const std::string& publicKey, orvik::threads::Mutex& mutex,
               std::string& address, bool& ended, const Json::Value& proxy, bool quiet)
{
    size_t next = 0;
    const auto tester = [&] {
        for (;;) {
            size_t index = 0;
            {
                orvik::threads::MutexLock lock(mutex);
                if (!address.empty() || ended || next >= group.size()) {
                    return;
                }
                index = next++;
            }
            testConnectionWorker(group[index], publicKey, mutex, address, ended, proxy, quiet);
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min(group.size(), kMaxConcurrentConnectionTests);
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back(tester);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace

bool testConnection(const Json::Value& dataPlane, const std::string& publicKey, std::string& address,
                    const Json::Value& proxy, bool quiet)
{
    std::vector<std::vector<std::string>> groups;
    for (const char* name : {"prefer_ips", "data_ips"}) {
        if (dataPlane.isMember(name) && dataPlane[name].isArray()) {
            groups.push_back(addressList(dataPlane[name]));
        }
    }
    for (const char* name : {"oob_ip", "host_name"}) {
        if (dataPlane.isMember(name) && !dataPlane[name].empty()) {
            groups.push_back({dataPlane[name].asString()});
        }
    }
    return testConnectionGroups(groups, publicKey, address, proxy, quiet);
}

bool testConnectionGroups(const std::vector<std::vector<std::string>>& groups, const std::string& publicKey,
                          std::string& address, const Json::Value& proxy, bool quiet)
{
    if (!address.empty()) {
        return false;
    }
    // Guards the winning address and the stop's end.
    orvik::threads::Mutex mutex;
    bool ended = false;
    for (const std::vector<std::string>& group : groups) {
        if (!address.empty() || ended) {
            break;
        }
        testGroup(group, publicKey, mutex, address, ended, proxy, quiet);
    }
    if (address.empty() && ended) {
        return true;
    }
    if (!quiet || !address.empty()) {
        ORVIK_LOG_INFO("Test connection completed, dp_ip: %s", address.c_str());
    }
    return false;
}

void testConnectionWorker(const std::string& candidate, const std::string& publicKey, orvik::threads::Mutex& mutex,
                          std::string& address, bool& ended, const Json::Value& proxy, bool quiet)
{
    {
        orvik::threads::MutexLock lock(mutex);
        if (!address.empty() || ended) {
            return;
        }
    }
    const ConnectTry outcome = tryConnect(candidate, publicKey, proxy, quiet);
    if (outcome == ConnectTry::Failed) {
        return;
    }
    orvik::threads::MutexLock lock(mutex);
    if (outcome == ConnectTry::EndedByStop) {
        ended = true;
    } else if (address.empty()) {
        address = candidate;
    }
}

} // namespace Vyre
