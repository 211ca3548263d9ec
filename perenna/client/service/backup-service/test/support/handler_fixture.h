// The control fixture with the management service's REST stand-in behind the process-wide API, a stored
// connection and the data directory in the test's scratch directory: what the async handlers run over.
#pragma once

#include <json/reader.h>

#include <atomic>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "data_dir_paths.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "platform/paths.h"
#include "queues/client_log_queue.h"

namespace palisor::testing {

class HandlerFixture : public ControlFixture {
protected:
    using Rest = LoopbackManagementRest;

    void SetUp() override
    {
        ControlFixture::SetUp();
        dataDir = dir / "data";
        ASSERT_EQ(::mkdir(dataDir.c_str(), 0700), 0);
        Paths::instance().setImpl(new DataDirPaths(dataDir));
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        connectApi(rest.caFile());
        storeConnection();
    }
    void TearDown() override
    {
        // The handlers queue client logs for the server; none is left for the next test.
        std::list<ClientLog> left;
        ClientLogQueue::instance().takeRunningTaskLogs(left);
        ClientLogQueue::instance().takeActivityLogs(left);
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Paths::instance().setImpl(nullptr);
        ControlFixture::TearDown();
    }

    // The process-wide API towards the stand-in, trusting the authorities of the bundle; `end`, when given, is the
    // sender's end flag, the process's end as the service's stop raises it.
    void connectApi(const std::string& caFile, const std::atomic<bool>* end = nullptr)
    {
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(caFile);
        sender->setEndFlag(end);
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
    }
    // How often the text stands in the log.
    size_t count(const std::string& text) const
    {
        const std::string all = log();
        size_t found = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++found;
        }
        return found;
    }
    // The warning lines of the log after its first `from` characters.
    std::vector<std::string> warningLinesAfter(size_t from) const
    {
        std::vector<std::string> lines;
        std::istringstream text(log().substr(from));
        for (std::string line; std::getline(text, line);) {
            if (line.find("[WARNIN]") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    static Json::Value parse(const std::string& text)
    {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }
    // {"data": <data>} as the management server wraps its answers.
    static Rest::Answer data(const Json::Value& value)
    {
        Json::Value answer;
        answer["data"] = value;
        return Rest::json(answer);
    }
    static AsyncEvent asyncEvent(const std::string& type, uint64_t id = 41)
    {
        AsyncEvent event;
        event.id = id;
        event.type = type;
        return event;
    }

    Rest rest;
    std::string dataDir;
};

} // namespace palisor::testing
