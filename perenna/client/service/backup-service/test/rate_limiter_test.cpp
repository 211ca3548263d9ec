#include "utility/rate_limiter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/cache/store.h"
#include "queues/backup_restore_event_list.h"
#include "records/backup_plan.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"

namespace {

using Rates = std::vector<std::pair<int, int64_t>>;
constexpr int64_t U = orvik::RateLimiter::UNLIMIT_RATE;

Rates plain(const std::vector<orvik::TimeRate>& rates)
{
    Rates out;
    for (const orvik::TimeRate& r : rates) {
        out.emplace_back(r.start, r.rate);
    }
    return out;
}

Json::Value setting(int type, int64_t rate, bool range, const std::string& start = "", const std::string& end = "")
{
    Json::Value v(Json::objectValue);
    v["bandwidth_type"] = type;
    v["bandwidth_rate"] = Json::Int64(rate);
    v["bandwidth_limit_range"] = range;
    v["bandwidth_start_time"] = start;
    v["bandwidth_end_time"] = end;
    return v;
}

TEST(Bandwidth, MinuteOfDay)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"07:00", 420}, {"23:59", 1439}, {"00:00", 0},   {"7:00", 0},     {"25:00", 60},
        {"ab:cd", 0},   {"", 0},         {"12-30", 750}, {"-5:00", 1140}, {"00:-5", 1435},
    };
    for (const auto& [text, minute] : cases) {
        EXPECT_EQ(RateLimiter::parseMinuteOfDay(text), minute) << text;
    }
}

TEST(Bandwidth, SettingToSchedule)
{
    const int64_t r = 2500000; // 20 Mbit/s
    const std::vector<std::pair<Json::Value, Rates>> cases = {
        {setting(0, 20, true, "07:00", "23:00"), {{0, U}}},
        {setting(1, 20, true, "07:00", "23:00"), {{0, U}, {420, r}, {1380, U}}},
        {setting(1, 20, true, "22:00", "06:00"), {{0, r}, {360, U}, {1320, r}}},
        {setting(1, 20, true, "00:00", "08:00"), {{0, r}, {480, U}}},
        {setting(1, 20, true, "20:00", "00:00"), {{0, U}, {1200, r}}},
        {setting(1, 20, true, "08:00", "08:00"), {{0, U}}},
        {setting(1, 5, false), {{0, 625000}}},
        {setting(1, 20, true, "7:00", "23:00"), {{0, r}, {1380, U}}},
        // A rate above 17179 Mbit/s stays positive.
        {setting(1, 20000, false), {{0, 2500000000}}},
        {Json::Value("not an object"), {{0, U}}},
    };
    for (const auto& [config, expected] : cases) {
        EXPECT_EQ(plain(RateLimiter::configToTimeRates(config)), expected) << jsonToString(config);
    }
}

TEST(Bandwidth, ANegativeStartStillGivesASchedulingTheLimiterAccepts)
{
    const std::vector<orvik::TimeRate> rates = RateLimiter::configToTimeRates(setting(1, 10, true, "-5:00", "23:00"));
    EXPECT_EQ(plain(rates), (Rates{{0, U}, {1140, 1250000}, {1380, U}}));
    orvik::RateLimiter limiter(1000, 1.0);
    EXPECT_NO_THROW(limiter.setTimeRates(rates));
    EXPECT_NO_THROW(limiter.setTimeRates(RateLimiter::configToTimeRates(setting(1, 20000, false))));
}

TEST(Bandwidth, MergingTakesTheTighterLimitAtEveryMinute)
{
    const Json::Value policy = setting(1, 10, true, "07:00", "23:00");
    EXPECT_EQ(plain(RateLimiter::mergeTimeRates(policy, setting(0, 20, true, "07:00", "23:00"))),
              (Rates{{0, U}, {420, 1250000}, {1380, U}}));
    EXPECT_EQ(plain(RateLimiter::mergeTimeRates(policy, setting(1, 20, false))),
              (Rates{{0, 2500000}, {420, 1250000}, {1380, 2500000}}));
    // The same rate in overlapping ranges: one entry per change.
    EXPECT_EQ(plain(RateLimiter::mergeTimeRates(setting(1, 10, true, "07:00", "12:00"),
                                                setting(1, 10, true, "10:00", "15:00"))),
              (Rates{{0, U}, {420, 1250000}, {900, U}}));
    EXPECT_EQ(plain(RateLimiter::mergeTimeRates(Json::Value(), Json::Value())), (Rates{{0, U}}));
}

class BandwidthSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        BackupDataManager::getInstance().reset();
        ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
    }
    void TearDown() override
    {
        BackupDataManager::getInstance().reset();
        SystemDB::deinitialize();
        Cache::KVService::getInstance().init(nullptr);
    }
    static void cachePlan(const std::string& bandwidth)
    {
        BackupPlan plan;
        plan.uuid = "plan-uuid";
        plan.name = "plan";
        plan.bandwidth = bandwidth;
        BackupDataManager::getInstance().updateBackupPlan(plan);
    }
    palisor::testing::TempDir dir;
};

TEST_F(BandwidthSettings, LocalSettingIsStoredAndADamagedOneGivesTheDefault)
{
    palisor::testing::CapturedLog<Logger> log;
    const Json::Value defaults = RateLimiter::getLocalBandwidthConfig();
    EXPECT_EQ(defaults["bandwidth_type"].asInt(), 0);
    EXPECT_EQ(defaults["bandwidth_rate"].asInt(), 20);
    EXPECT_EQ(defaults["bandwidth_start_time"].asString(), "07:00");
    EXPECT_FALSE(log.contains("found error when parsing bandwidth config"));

    const Json::Value mine = setting(1, 20, false);
    RateLimiter::setLocalBandwidthConfig(mine);
    std::string stored;
    ASSERT_EQ(Cache::KVService::getInstance().get("bandwidth", stored), 0);
    EXPECT_EQ(stored, jsonToString(mine));
    EXPECT_EQ(RateLimiter::getLocalBandwidthConfig(), mine);

    Cache::KVService::getInstance().set("bandwidth", R"({"bandwidth_rate":5})");
    EXPECT_EQ(RateLimiter::getLocalBandwidthConfig(), defaults);
    EXPECT_TRUE(log.contains(R"(found error when parsing bandwidth config '{"bandwidth_rate":5}')"));
}

TEST_F(BandwidthSettings, PolicyComesFromTheCachedPlanAndMergesWithTheLocalSetting)
{
    palisor::testing::CapturedLog<Logger> log;
    Json::Value none(Json::objectValue);
    none["bandwidth_type"] = 0;
    EXPECT_EQ(RateLimiter::getPolicyBandwidthConfig(), none);
    EXPECT_FALSE(log.contains("found error when parsing bandwidth config"));

    // A plan without a bandwidth setting holds "{}": no limit, with the INFO line.
    cachePlan("{}");
    EXPECT_EQ(RateLimiter::getPolicyBandwidthConfig(), none);
    EXPECT_TRUE(log.contains("found error when parsing bandwidth config '{}'"));

    cachePlan(jsonToString(setting(1, 10, true, "07:00", "23:00")));
    RateLimiter::setLocalBandwidthConfig(setting(1, 20, false));
    EXPECT_EQ(plain(RateLimiter::getTimeRates()), (Rates{{0, 2500000}, {420, 1250000}, {1380, 2500000}}));
}

TEST_F(BandwidthSettings, TheNextEventsPlanWinsOverTheCachedPlan)
{
    cachePlan(jsonToString(setting(1, 10, false)));
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_BACKUP;
    event.plan.bandwidth = jsonToString(setting(1, 40, false));
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    events.clearAllEvents();
    events.addEvent(event);
    EXPECT_EQ(RateLimiter::getPolicyBandwidthConfig(), setting(1, 40, false));
    events.clearAllEvents();
    EXPECT_EQ(RateLimiter::getPolicyBandwidthConfig(), setting(1, 10, false));
}

} // namespace
