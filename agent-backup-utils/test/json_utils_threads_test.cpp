/*
 * Runs JsonUtils::ToString and JsonUtils::FromString in four threads at once, 500 rounds each, and
 * compares every result with what the thread itself put in.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent-backup-utils/utils/utils.h"

namespace JsonUtils = agentbackuputils::JsonUtils;

// Each thread parses and writes with a reader and writer of its own: texts of several threads at once come out
// whole and compact, never mixed.
TEST(JsonUtilsThreads, ThreadsParseAndWriteAtTheSameTime)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    // Shared by all threads, hence atomic. It is read only after every thread has been joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int round = 0; round < kRounds; ++round) {
                Json::Value value;
                value["thread"] = t;
                value["round"] = round;
                // Letter and length differ by thread, from ten times 'a' in thread 0 to forty
                // times 'd' in thread 3, so foreign text would be noticed.
                value["name"] = std::string(static_cast<size_t>(t + 1) * 10, static_cast<char>('a' + t));
                const std::string text = JsonUtils::ToString(value);
                // Json::Value keeps members sorted by key, so name comes before round and thread
                // although it is set last.
                const std::string expected = "{\"name\":\"" + value["name"].asString() +
                                             "\",\"round\":" + std::to_string(round) +
                                             ",\"thread\":" + std::to_string(t) + "}";
                Json::Value back;
                std::string errors;
                if (text != expected || !JsonUtils::FromString(text, &back, &errors) || back != value ||
                    !JsonUtils::FromString("").isNull()) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}
