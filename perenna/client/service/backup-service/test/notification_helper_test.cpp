// The notification collector and its notify thread, the sleeps of which go to the core sleep hook.
#include "utility/notification_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "state/backup_data_manager.h"

namespace {

std::atomic<int> sleepsLeft{0};

void stopAfterSleeps(uint32_t)
{
    if (--sleepsLeft == 0) {
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    }
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class NotificationHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, "notification", Logger::L_DEBUG);
        helper.initialize();
    }
    void TearDown() override
    {
        orvik::setSleepHook(nullptr);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, "notification", Logger::L_INFO);
        helper.initialize();
    }

    palisor::testing::CapturedLog<Logger> log;
    NotificationHelper& helper = NotificationHelper::getInstance();
};

TEST_F(NotificationHelperTest, NumberingAcrossFlushesAndInitialize)
{
    NotificationRecord first;
    first.type = 6;
    helper.pushNotification(first);
    NotificationRecord second;
    second.type = 7;
    second.data["status"] = 4;
    helper.pushNotification(second);
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.id, 2);
    helper.flush();
    helper.pushTypeNotification(11);
    // The request holds both records in push order; nothing counts as delivered.
    const std::string text = log.text();
    EXPECT_NE(text.find("\"action\" : \"notifications\""), std::string::npos);
    EXPECT_LT(text.find("\"id\" : 1"), text.find("\"id\" : 2"));
    EXPECT_FALSE(helper.hasNotificationType(6));

    helper.dump();
    EXPECT_TRUE(log.contains("notis size: 3"));
    EXPECT_TRUE(log.contains("\"action_type\" : 5"));
    EXPECT_TRUE(log.contains("\"noti_vyreuser\" : 1"));

    helper.initialize();
    NotificationRecord after;
    after.type = 10;
    helper.pushNotification(after);
    EXPECT_EQ(after.id, 1);
}

TEST_F(NotificationHelperTest, TypesOutsideTheTableAreRefused)
{
    for (const int type : {0, 8, 9, 13}) {
        helper.pushTypeNotification(type);
        EXPECT_TRUE(log.contains("noti type " + std::to_string(type) + " not support auto generate, need other args"));
    }
    helper.dump();
    EXPECT_TRUE(log.contains("notis size: 0"));
    // A flush of an empty list writes no request.
    helper.flush();
    EXPECT_FALSE(log.contains("\"action\" : \"notifications\""));
}

TEST_F(NotificationHelperTest, PendingListKeepsTheNewestHundred)
{
    for (int i = 0; i < 130; ++i) {
        helper.pushTypeNotification(10);
    }
    helper.dump();
    EXPECT_TRUE(log.contains("notis size: 100"));
    EXPECT_TRUE(log.contains("drop notification 30 of type 10"));
    EXPECT_FALSE(log.contains("drop notification 31 "));
    const std::string text = log.text();
    EXPECT_EQ(text.find("\"id\" : 30,"), std::string::npos);
    EXPECT_NE(text.find("\"id\" : 31,"), std::string::npos);
    EXPECT_NE(text.find("\"id\" : 130,"), std::string::npos);
}

TEST_F(NotificationHelperTest, NotifyThreadFlushesEveryTenSecondsAndOnceAtStop)
{
    helper.pushTypeNotification(6);
    sleepsLeft = 25;
    orvik::setSleepHook(stopAfterSleeps);
    helper.run();
    const std::string text = log.text();
    // At the start, after 10 and 20 sleeps, and the last one after the stop.
    EXPECT_EQ(countOf(text, "\"action\" : \"notifications\""), 4u);
    EXPECT_LT(text.find("notify thread start"), text.find("\"action\" : \"notifications\""));
    EXPECT_GT(text.find("notify thread stop"), text.rfind("\"action\" : \"notifications\""));
}

} // namespace
