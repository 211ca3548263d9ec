// The credential store and the key-value cache serialise their stores and ciphers for many threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"

TEST(StoreServicesThreadsTest, ConcurrentWritersAndReadersSeeWholeValues)
{
    Cache::KVService& kv = Cache::KVService::getInstance();
    CredentialStoreService& credentials = CredentialStoreService::instance();
    ASSERT_EQ(kv.init(new Cache::MemoryStore), 0);
    ASSERT_EQ(credentials.init(new AESCipher("machine"), new Cache::MemoryStore), 0);

    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, and the vector has its full size before they start, so
    // counting needs no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Seven keys per thread are overwritten again and again, about 28 times each in
                // 200 rounds. The thread number in the key keeps others away, so a read must
                // return exactly the value just written.
                const std::string key = "key-" + std::to_string(t) + "-" + std::to_string(i % 7);
                const std::string value = "value-" + std::to_string(t) + "-" + std::to_string(i);
                std::string read;
                failures[t] += kv.set(key, value) != 0;
                failures[t] += kv.get(key, read) != 0 || read != value;
                failures[t] += credentials.set(key, value) != 0;
                failures[t] += credentials.get(key, read) != 0 || read != value;
                // A shared key: any thread's whole value, never a torn one.
                failures[t] += kv.set("shared", value) != 0;
                // Another thread may have written in between, so only the common prefix can be
                // checked.
                failures[t] += kv.get("shared", read) != 0 || read.rfind("value-", 0) != 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // The cache is shared by the whole process, so its store is dropped for whatever runs next.
    kv.init(nullptr);
}
