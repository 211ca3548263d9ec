// The background threads as one group: started once however often asked, stopped on the stop flag, started again
// with ten new workers after a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/management_fixture.h"
#include "threads/thread_manager.h"

namespace {

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class ThreadManagerTest : public palisor::testing::ManagementFixture {
protected:
    void TearDown() override
    {
        BackupDataManager::getInstance().setStopRequested(true, 1);
        manager.stopAll();
        ManagementFixture::TearDown();
    }

    // Until a worker has taken the queued event of a type no handler is registered under and dropped it.
    static void runUnknownEvent()
    {
        AsyncEvent event;
        event.type = "no_such_handler";
        AsyncEventList::getInstance().addEvent(event);
        while (!AsyncEventList::getInstance().hasNoEventWithId(event.id)) {
            ::usleep(1000);
        }
    }

    void expectEachWorker(size_t starts, size_t stops) const
    {
        const std::string text = log();
        for (int id = 0; id < 10; ++id) {
            SCOPED_TRACE(id);
            EXPECT_EQ(countOf(text, "AsyncWorker (" + std::to_string(id) + "): start to run"), starts);
            EXPECT_EQ(countOf(text, "AsyncWorker (" + std::to_string(id) + "): stop"), stops);
        }
        EXPECT_EQ(countOf(text, "AsyncWorker (10)"), 0u);
        EXPECT_EQ(countOf(text, "notify thread start"), starts);
        EXPECT_EQ(countOf(text, "notify thread stop"), stops);
    }

    ThreadManager& manager = ThreadManager::instance();
};

TEST_F(ThreadManagerTest, StartsOnceStopsOnTheFlagAndStartsAgain)
{
    manager.stopAll();
    EXPECT_FALSE(manager.isStarted()) << "a stop before any start does nothing";

    manager.startAll();
    manager.startAll();
    EXPECT_TRUE(manager.isStarted());
    runUnknownEvent();
    BackupDataManager::getInstance().setStopRequested(true, 1);
    manager.stopAll();
    EXPECT_FALSE(manager.isStarted());
    expectEachWorker(1, 1);
    EXPECT_NE(log().find("Cannot handle event of type 'no_such_handler'"), std::string::npos);

    BackupDataManager::getInstance().setStopRequested(false, 0);
    manager.startAll();
    EXPECT_TRUE(manager.isStarted());
    runUnknownEvent();
    BackupDataManager::getInstance().setStopRequested(true, 1);
    manager.stopAll();
    expectEachWorker(2, 2);
}

} // namespace
