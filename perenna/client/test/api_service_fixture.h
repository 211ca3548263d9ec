// The API service of the process over the management service's REST stand-in: the agent's plug-in chain, stores in
// memory, no stored connection, the access token "access-token-1".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"

class ApiServiceTest : public ::testing::Test {
protected:
    using Rest = palisor::testing::LoopbackManagementRest;

    static constexpr const char* kAccessToken = "access-token-1";

    explicit ApiServiceTest(const std::vector<std::string>& hosts = {palisor::testing::LoopbackHttpServer::Host})
        : rest(hosts)
    {}

    void SetUp() override
    {
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, kAccessToken);
        endedBy(nullptr);
    }

    // The API service sends through a new sender, which ends once `end` is raised, as the service's stop raises it.
    void endedBy(const std::atomic<bool>* end)
    {
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        sender->setEndFlag(end);
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
    }

    void TearDown() override
    {
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
    }

    static Vyre::ApiService& api() { return Vyre::ApiService::instance(); }

    Rest rest;
};
