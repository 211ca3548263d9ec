// Other threads' writes during a transaction that is rolled back.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/temp_dir.h"
#include "system-db/system_db.h"

namespace {

TEST(SystemDBThreads, RollbackKeepsOtherThreadsWrites)
{
    palisor::testing::TempDir dir;
    ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
    ASSERT_EQ(SystemDB::setValue("connection", "saved"), 0);

    constexpr int kWriters = 8;
    constexpr int kKeysEach = 12;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([writer] {
            for (int key = 0; key < kKeysEach; ++key) {
                const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(key);
                EXPECT_EQ(SystemDB::setValue(name, name), 0);
            }
        });
    }
    std::thread logout([] {
        for (int round = 0; round < 10; ++round) {
            ASSERT_EQ(SystemDB::beginTransaction(), 0);
            ASSERT_EQ(SystemDB::setValue("connection", ""), 0);
            ASSERT_EQ(SystemDB::setValue("proxy_info", ""), 0);
            std::this_thread::yield();
            ASSERT_EQ(SystemDB::rollbackTransaction(), 0);
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    logout.join();

    std::string value;
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int key = 0; key < kKeysEach; ++key) {
            const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(key);
            ASSERT_EQ(SystemDB::getValue(name, value), 0);
            EXPECT_EQ(value, name);
        }
    }
    ASSERT_EQ(SystemDB::getValue("connection", value), 0);
    EXPECT_EQ(value, "saved");
    SystemDB::deinitialize();
}

} // namespace
