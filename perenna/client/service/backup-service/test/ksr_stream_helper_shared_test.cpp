// The stream helper shared between a backup's threads: the upload thread writes while another installs the
// callbacks and asks for statistics, each call waiting for the lock, and a stop condition installed from the other
// thread ends the running write. Not in the thread sanitizer's list: the backup server, gRPC and TLS run in this
// process, in Debian's libraries that the sanitizer cannot see into.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "orvik/exception/exception"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/protocol/errors.h"
#include "support/stream_appliance.h"

namespace {

using service_test::MiB;

TEST(KsrStreamHelperShared, AStopConditionFromAnotherThreadEndsTheRunningWrite)
{
    service_test::inAppliance([](service_test::Appliance& appliance) {
        const palisor::testing::TempDir root;
        const auto helper = service_test::newHelper();
        bool created = false;
        helper->prepareRepository(root.path(), created);
        helper->createStream(nullptr, appliance.certificate());
        helper->openFile("vm/disk.img", "", false, false);
        const std::string data = service_test::patterned(64 * MiB, 4);

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> reports{0};
        std::atomic<bool> written{false};
        std::string failure;
        std::thread upload([&] {
            try {
                // Range after range until stopped.
                for (uint64_t offset = 0;; offset += data.size()) {
                    helper->write(offset, data.size(), data.data(), true, true);
                    written = true;
                }
            } catch (const Vyre::Agent::StopConditionMet& e) {
                failure = e.what();
            } catch (const orvik::exception::Exception& e) {
                failure = std::string("unexpected: ") + e.what();
            }
        });
        while (!written) {
            Json::Value statistics;
            EXPECT_TRUE(helper->getStatistics(statistics));
            EXPECT_TRUE(helper->hasOpenFile());
            helper->setProgressCallback([&](uint64_t, uint64_t) { ++reports; });
            helper->refreshProgress();
            std::this_thread::yield();
        }
        helper->setStopCondition([&] { return stop.load(); });
        stop = true;
        upload.join();
        EXPECT_NE(failure.find("stop condition meet while write"), std::string::npos) << failure;
        EXPECT_GT(reports.load(), 0u);
        EXPECT_TRUE(helper->hasOpenFile());
    });
}

} // namespace
