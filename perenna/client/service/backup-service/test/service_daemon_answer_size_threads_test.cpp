// The real daemon against a hostile manager: every route the service polls answers with JSON at the size caps.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "palisor/testing/eventually.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/protocol/sender.h"
#include "support/service_daemon_host.h"

namespace {

using namespace std::chrono_literals;
using Rest = palisor::testing::LoopbackManagementRest;
using Vyre::Http::CurlSender;

// A sanitizer's shadow memory and its quarantine of freed blocks add hundreds of MiB to the same process; the fault
// this guards against took the service past 4 GiB, which the looser limit still catches.
#if defined(__SANITIZE_ADDRESS__) || defined(PALISOR_THREAD_SANITIZER)
constexpr size_t kPeakRssLimitKiB = 1024 * 1024;
#else
constexpr size_t kPeakRssLimitKiB = 200 * 1024;
#endif

// The most memory the process has held, in KiB.
size_t peakRssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// An event answer of `bytes` that is all empty objects: the most values such a text can hold.
std::string densestEvents(size_t bytes)
{
    const std::string head = R"({"data":{"events":[)";
    const std::string tail = "{}]}}";
    std::string text = head;
    text.reserve(bytes);
    while (text.size() + 3 + tail.size() <= bytes) {
        text += "{},";
    }
    return text + tail;
}

// An answer just under both bounds: no events, and a list of strings that fills the size cap with as many values as
// a parse may build.
std::string atTheBounds()
{
    const size_t values = CurlSender::kMaxAnswerValues - 16;
    const size_t each = (CurlSender::kMaxAnswerBytes - 64) / values - 3;
    std::string text = R"({"data":{"events":[],"pad":[)";
    for (size_t i = 0; i < values; ++i) {
        text += (i == 0 ? "\"" : ",\"") + std::string(each, 'p') + "\"";
    }
    return text + "]}}";
}

TEST(ServiceDaemonAnswerSize, PolledRoutesAnsweringAtTheCapsKeepThePeakMemorySmall)
{
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"just under the cap of the core's REST client", densestEvents((size_t{8} << 20) - 1024)},
        {"just under the JSON answer cap", densestEvents(CurlSender::kMaxAnswerBytes - 64)},
        {"at the size cap and the value bound", atTheBounds()},
    };
    palisor::testing::runInPrivateMounts(service_test::kServicePaths, [&] {
        service_test::ServiceHost host;
        Rest rest;
        rest.serveApplianceLogin();
        rest.serveDeviceRoutes(Rest::DeviceAccount{});
        rest.serveServerEvents(100ms);
        host.start();
        service_test::registerAt("127.0.0.1:" + std::to_string(rest.port()));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Rest::Answer poll = Rest::text(200, c.body);
            poll.delay = 100ms;
            rest.setStanding("POST", Rest::NotifyPath, poll);
            for (const auto& [method, path] : {std::pair{"POST", Rest::NotifyDonePath},
                                               {"POST", Rest::EventPath},
                                               {"DELETE", Rest::DoneEventsPath}}) {
                rest.setStanding(method, path, Rest::text(200, c.body));
            }
            const size_t polls = rest.requestsTo("POST", Rest::NotifyPath).size();
            EXPECT_TRUE(palisor::testing::eventually(
                [&] { return rest.requestsTo("POST", Rest::NotifyPath).size() >= polls + 5; }, 60s))
                << "the service keeps polling";
            EXPECT_LT(peakRssKiB(host.pid), kPeakRssLimitKiB);
        }
        EXPECT_EQ(service_test::ask("{}"), "null\n") << "still serving";
        EXPECT_EQ(host.stop(), 0);
    });
}

} // namespace
