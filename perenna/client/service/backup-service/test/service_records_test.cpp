/*
 * Checks small state holders of the backup service through their public calls: the weekly backup
 * window, the update, notification and proxy records in JSON form, and the holders of the key
 * store and the helper stream. The window tests put a plan into the data manager over a database
 * in a temporary directory and then ask the window utility, which reads that cached plan. The
 * record tests pin what is written and what happens to members missing from the input. The
 * manager, the key store holder and the stream holder are process-wide singletons, so the tests
 * reset them before relying on their state.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <ctime>

#include "helper/stream_helper_holder.h"
#include "orvik/exception/exception_base.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/protocol/connection_info.h"
#include "records/notification_record.h"
#include "state/backup_data_manager.h"
#include "state/backup_window_utility.h"
#include "system-db/system_db.h"
#include "utility/key_store_manager.h"
#include "utility/last_update_info.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"

namespace {

// A plan cached in the manager through a real system database.
class BackupWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
        // The manager outlives each test, so without this reset a plan cached earlier would make
        // the "no plan" checks fail.
        BackupDataManager::getInstance().reset();
    }
    void TearDown() override
    {
        // Drops the fixed time, which would otherwise still apply to tests that run later in the
        // same process.
        orvik::threads::setWallClock(std::nullopt);
        BackupDataManager::getInstance().reset();
        SystemDB::deinitialize();
    }
    void cachePlan(const std::string& window, bool controllerZone, int offset)
    {
        BackupPlan plan;
        plan.uuid = "plan-1";
        plan.backup_window = window;
        plan.use_controller_timezone = controllerZone;
        plan.time_offset = offset;
        BackupDataManager::getInstance().updateBackupPlan(plan);
        // A failed ASSERT here only leaves this helper; the calling test goes on with its own
        // checks.
        ASSERT_TRUE(BackupWindowUtility::hasBackupPlan());
    }

    // Destroyed after TearDown, so the database is closed before its directory goes away.
    palisor::testing::TempDir dir;
};

// Builds a week of 7 * 24 = 168 hourly flags, open everywhere but at one hour. The index is day *
// 24 + hour with Sunday as day 0, so Saturday 23:00 is 6 * 24 + 23 = 167, the last flag.
std::string closedAt(int index)
{
    std::string mask(168, '1');
    mask[static_cast<size_t>(index)] = '0';
    return mask;
}

} // namespace

TEST_F(BackupWindowTest, WindowOfTheCachedPlan)
{
    EXPECT_FALSE(BackupWindowUtility::hasBackupPlan());
    EXPECT_TRUE(BackupWindowUtility::isInBackupWindow(0, 0)) << "no plan: always open";
    EXPECT_TRUE(BackupWindowUtility::isNowInBackupWindow());

    // All four flags are closed, so an open answer can only come from the length not being 168.
    cachePlan("0000", false, 0);
    EXPECT_TRUE(BackupWindowUtility::isInBackupWindow(0, 0)) << "a window of another length is always open";

    cachePlan(closedAt(0), false, 0);
    EXPECT_FALSE(BackupWindowUtility::isInBackupWindow(0, 0));
    EXPECT_TRUE(BackupWindowUtility::isInBackupWindow(6, 23));
}

TEST_F(BackupWindowTest, CurrentHourInTheControllerZone)
{
    // Saturday 2026-12-19 23:30 UTC is Sunday 00:30 at offset 3600: index 0.
    struct tm fields {};
    fields.tm_year = 2026 - 1900;
    fields.tm_mon = 11;
    fields.tm_mday = 19;
    fields.tm_hour = 23;
    fields.tm_min = 30;
    // timegm reads the fields as UTC, so the result doesn't depend on the time zone of the test
    // machine.
    orvik::threads::setWallClock(orvik::threads::WallClock::from_time_t(::timegm(&fields)));
    cachePlan(closedAt(0), true, 3600);
    EXPECT_FALSE(BackupWindowUtility::isNowInBackupWindow());
    // With offset 0 the same moment is still Saturday 23:30, index 167. Closing index 0 instead
    // must leave the window open, which shows that the offset alone moved the first case to
    // Sunday.
    cachePlan(closedAt(6 * 24 + 23), true, 0);
    EXPECT_FALSE(BackupWindowUtility::isNowInBackupWindow());
    cachePlan(closedAt(0), true, 0);
    EXPECT_TRUE(BackupWindowUtility::isNowInBackupWindow());
}

TEST(ServiceRecordsTest, LastUpdateInfoReadsPresentMembers)
{
    LastUpdateInfo info;
    info.fromJson(Json::Value());
    EXPECT_EQ(info.current_service_build_number, "");
    EXPECT_FALSE(info.updating);
    Json::Value json;
    json["updating"] = true;
    // Set by hand so that the next read, which lacks this member, shows that a missing member
    // keeps the old value instead of clearing it.
    info.current_service_build_number = "0700";
    info.fromJson(json);
    EXPECT_TRUE(info.updating);
    EXPECT_EQ(info.current_service_build_number, "0700");
    json["current_service_build_number"] = "0818";
    json.removeMember("updating");
    info.fromJson(json);
    EXPECT_EQ(info.current_service_build_number, "0818");
    EXPECT_TRUE(info.updating);
}

// Pins the default record, a full one read back from its own JSON, and the return to the defaults
// by reset.
TEST(ServiceRecordsTest, NotificationRecordForms)
{
    NotificationRecord record;
    Json::Value expected;
    ASSERT_TRUE(
        Json::Reader().parse(R"({"id": -1, "type": 0, "data": null, "action_type": 0, "noti_vyreuser": 0})", expected));
    EXPECT_EQ(record.toJson(), expected);

    record.id = 12;
    record.type = 3;
    record.data["text"] = "done";
    record.action_type = 2;
    record.noti_vyreuser = true;
    const Json::Value json = record.toJson();
    // The flag is written as the number 1. Json::Value compares types too, so a written true would
    // not be equal.
    EXPECT_EQ(json["noti_vyreuser"], Json::Value(1));
    NotificationRecord read;
    read.fromJson(json);
    EXPECT_EQ(read.toJson(), json);
    read.reset();
    EXPECT_EQ(read.toJson(), expected);

    Json::Value wrong;
    // An object can't be converted to a number; the JsonCpp exception is passed on to the caller.
    wrong["type"] = Json::Value(Json::objectValue);
    EXPECT_THROW(read.fromJson(wrong), Json::LogicError);
}

TEST(ServiceRecordsTest, KeyStoreIsRenewedNotChanged)
{
    KeyStoreManager& manager = KeyStoreManager::getInstance();
    manager.resetKeyStore();
    const std::shared_ptr<DedupAgent::CryptoKeyStore> first = manager.getKeyStore();
    ASSERT_NE(first, nullptr);
    first->setRepoRoot(orvik::Path("/repo"));
    manager.resetKeyStore();
    const std::shared_ptr<DedupAgent::CryptoKeyStore> second = manager.getKeyStore();
    ASSERT_NE(second, nullptr);
    // The first store is still held here, so its address can't be reused and different pointers
    // prove a new object.
    EXPECT_NE(second, first);
    EXPECT_EQ(first->getRepoRoot(), orvik::Path("/repo")) << "an earlier holder keeps its store";
    EXPECT_THROW(second->getPlainKey(), orvik::exception::Exception) << "a fresh store holds no key";
}

TEST(ServiceRecordsTest, StreamHelperHolderHandsOutSharedStreams)
{
    StreamHelperHolder& holder = StreamHelperHolder::instance();
    holder.reset();
    EXPECT_EQ(holder.get().first, nullptr);
    EXPECT_EQ(holder.get().second, "");

    const std::shared_ptr<Helper::Stream> first = holder.acquire("account", "token-1", "key", "device");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(holder.get().first, first);
    EXPECT_EQ(holder.get().second, "token-1");

    const std::shared_ptr<Helper::Stream> second = holder.acquire("account", "token-2", "key", "device");
    EXPECT_NE(second, first) << "each acquire makes a new stream";
    EXPECT_EQ(holder.get().second, "token-2");

    holder.reset();
    EXPECT_EQ(holder.get().first, nullptr);
    EXPECT_EQ(holder.get().second, "");
    EXPECT_FALSE(first->hasOpenFile()) << "a stream handed out earlier stays usable";
    EXPECT_FALSE(second->hasOpenFile());
    // Only the local pointer is left, so reset gave up the holder's own reference.
    EXPECT_EQ(second.use_count(), 1);
}

TEST(ServiceRecordsTest, ProxyRecordWithoutPasswordStillWritesTheMember)
{
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.url = "proxy.example";
    proxy.port = 3128;
    Json::Value written;
    ASSERT_TRUE(Json::Reader().parse(ProxyInfo::toJsonString(proxy), written));
    // Must come before the lookup below: operator[] on a non-const value inserts a missing member
    // as null, which would also distort the member count.
    ASSERT_TRUE(written.isMember("password"));
    EXPECT_EQ(written["password"], "");
    EXPECT_EQ(written["port"], 3128);
    EXPECT_EQ(written.size(), 6u);
}
