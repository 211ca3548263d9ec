// The control fixture with the API service of the process over the management service's REST stand-in, a stored
// connection (main account "1234", device 56), an access token and a private key; sleeps of the core take a
// millisecond.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "orvik/utility"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "records/json_text.h"
#include "state/connection_state.h"

namespace palisor::testing {

class ManagementFixture : public ControlFixture {
protected:
    using Rest = LoopbackManagementRest;

    static constexpr uint64_t kDeviceId = 56;
    static constexpr const char* kSubject = "ZelmId:1234_DeviceId:56";

    void SetUp() override
    {
        ControlFixture::SetUp();
        _previousHook = orvik::setSleepHook(&shortSleep);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ConnectionState::instance().setDisconnected(true);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        CredentialStoreService::instance().set(CacheKey::PrivateKey, "private-key-1");
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address(), address(), address()});
        ConnectionState::followServerAnswers();
        ConnectionInfo connection;
        connection.device_id = kDeviceId;
        connection.main_account_id = "1234";
        connection.dp_ip = address();
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo{}), 0);
    }
    void TearDown() override
    {
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        ConnectionState::instance().setDisconnected(true);
        // A test that stopped the service leaves it running for the next one.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        orvik::setSleepHook(_previousHook);
        ControlFixture::TearDown();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(rest.port()); }

    std::vector<Json::Value> bodiesTo(const std::string& method, const std::string& path) const
    {
        std::vector<Json::Value> bodies;
        for (const auto& request : rest.requestsTo(method, path)) {
            bodies.push_back(parseJsonOrNull(request.body));
        }
        return bodies;
    }

    // Every event that can run now, taken out of the list, in queue order.
    static std::vector<AsyncEvent> takeReadyEvents()
    {
        std::vector<AsyncEvent> events;
        AsyncEvent event;
        while (AsyncEventList::getInstance().popEvent(event)) {
            AsyncEventList::getInstance().removeEvent(event.id);
            events.push_back(event);
        }
        return events;
    }
    static std::vector<std::string> typesOf(const std::vector<AsyncEvent>& events)
    {
        std::vector<std::string> types;
        for (const AsyncEvent& event : events) {
            types.push_back(event.type);
        }
        return types;
    }

    Rest rest;

private:
    static void shortSleep(uint32_t) { ::usleep(1000); }

    orvik::SleepHook _previousHook = nullptr;
};

} // namespace palisor::testing
