/*
 * Checks how EncDataKeyReader turns key ids into keys: request order, duplicates, missing or
 * damaged key files, rereads and concurrent lookups. KeyRepo commits key files to disk, and the
 * reader opens them through a local or a remote IO helper. The remote helper counts readers opened
 * with cached and with latest data, which shows when the reader went back to storage. Back-off is
 * observed through the sleep hook of the core library: SleepRecorder lists the requested times,
 * SleepGate holds the sleeping thread. Both use that one global hook, so a test installs one or
 * the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/sleep_recorder.h"
#include "repository/enc_data_key_reader.h"
#include "support/data_key_test_support.h"
#include "support/local_io.h"
#include "support/remote_auth_io_helper.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::messageOf;

namespace {

using namespace DedupEngine;
using data_key_test::keyBytes;
using data_key_test::keyRange;
using data_key_test::KeyRepo;
using dedup_test::RemoteAuthIoHelper;
using SleepRecorder = palisor::testing::SleepRecorder<orvik::setSleepHook>;
namespace engine_error = orvik::exception::DedupEngine;

// In microseconds, the unit passed to the sleep hook.
constexpr uint32_t Second = 1000000;

// Keeps the order of ids, so comparing with this list checks the order of the answer as well as
// the key bytes.
EncDataKeyList expectedKeys(const std::list<uint64_t>& ids)
{
    EncDataKeyList keys;
    for (const uint64_t id : ids) {
        keys.emplace_back(id, keyBytes(id));
    }
    return keys;
}

void damageKeyArea(const orvik::Path& keyFile)
{
    writeFileAt(keyFile, 100, "?");
}

// The ids jump between low and high values, so an answer sorted or grouped by key file would fail
// the comparison.
TEST(EncDataKeyReaderTest, ServesKeysOfSeveralFilesInRequestOrder)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 200));
    EncDataKeyReader reader(repo.root, localIo());
    const std::list<uint64_t> ids = {200, 3, 130, 4, 127, 128};
    EXPECT_EQ(reader.getEncKeys(ids), expectedKeys(ids));
    EXPECT_EQ(reader.getEncKeys({3, 129}), expectedKeys({3, 129}));
    EXPECT_TRUE(reader.getEncKeys({}).empty());
}

// Covers a duplicate of an already cached key and one whose copies aren't neighbours, so comparing
// adjacent ids wouldn't be enough.
TEST(EncDataKeyReaderTest, RefusesDuplicateIdsBeforeLookingAnythingUp)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    EncDataKeyReader reader(repo.root, localIo());
    ASSERT_EQ(reader.getEncKeys({7}), expectedKeys({7}));
    EXPECT_THROW(reader.getEncKeys({7, 7}), orvik::exception::InvalidArgument);
    // The duplicate is found before the missing key file 1 is opened.
    EXPECT_THROW(reader.getEncKeys({300, 1, 300}), orvik::exception::InvalidArgument);
}

// Separates two kinds of missing key: id 10 falls in the existing key file, which ends at id 9,
// while id 128 belongs to a file that was never written.
TEST(EncDataKeyReaderTest, LocalRepositoryReportsAMissingKeyAtOnce)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    const SleepRecorder sleeps;
    EncDataKeyReader reader(repo.root, localIo());
    EXPECT_NE(messageOf<std::exception>([&] { reader.getEncKeys({10}); }).find("Key id not found[10]"),
              std::string::npos);
    EXPECT_THROW(reader.getEncKeys({10}), engine_error::DataNotExist);
    EXPECT_THROW(reader.getEncKeys({128}), orvik::exception::FileNotExist);
    damageKeyArea(repo.keyFile(0));
    // A new reader is needed here: the one above has already read key file 0 and could answer id 1
    // from memory.
    EXPECT_THROW(EncDataKeyReader(repo.root, localIo()).getEncKeys({1}), orvik::exception::DataCorrupt);
    EXPECT_TRUE(sleeps.requested().empty());
}

TEST(EncDataKeyReaderTest, RemoteRepositoryRereadsWithBackOffUntilTheLimit)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    const SleepRecorder sleeps;
    const auto io = std::make_shared<RemoteAuthIoHelper>();
    EncDataKeyReader reader(repo.root, io);

    const std::string message = messageOf<std::exception>([&] { reader.getEncKeys({10}); });
    EXPECT_NE(message.find("Error: retry reach Max[5], requested key id[10] index[10] >= headerKeyStartIdx[10]"),
              std::string::npos)
        << message;
    // Five attempts have four pauses between them, 11 seconds requested in total; the fifth
    // failure ends the loop without another sleep.
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{Second, 2 * Second, 3 * Second, 5 * Second}));
    // The first read may come from the backend's cache, every later one asks for the newest files.
    EXPECT_EQ(io->cachedReaders(), 2);
    // Each attempt opens two readers: 1 x 2 cached for the first, then 4 x 2 latest for the
    // rereads.
    EXPECT_EQ(io->latestReaders(), 8);
}

// Damage is retried like a missing key, but the caller still gets DataCorrupt once the attempts
// are used up.
TEST(EncDataKeyReaderTest, RemoteRepositoryRereadsADamagedKeyFile)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    damageKeyArea(repo.keyFile(0));
    const SleepRecorder sleeps;
    EncDataKeyReader reader(repo.root, std::make_shared<RemoteAuthIoHelper>());
    EXPECT_THROW(reader.getEncKeys({1}), orvik::exception::DataCorrupt);
    EXPECT_EQ(sleeps.requested().size(), 4u);
}

TEST(EncDataKeyReaderTest, RereadsACachedKeyFileThatLacksTheKey)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    const SleepRecorder sleeps;
    const auto io = std::make_shared<RemoteAuthIoHelper>();
    EncDataKeyReader reader(repo.root, io);
    ASSERT_EQ(reader.getEncKeys({2}), expectedKeys({2}));

    // Extends the key file behind the reader's back: its cached area still ends at id 9, so id 11
    // forces one reread, without a pause because that succeeds.
    repo.commitKeys(keyRange(10, 12));
    EXPECT_EQ(reader.getEncKeys({11, 1}), expectedKeys({11, 1}));
    EXPECT_EQ(io->latestReaders(), 2);
    // The refreshed area serves the rest of the file without reading.
    EXPECT_EQ(reader.getEncKeys({12, 10}), expectedKeys({12, 10}));
    EXPECT_EQ(io->cachedReaders(), 2);
    EXPECT_EQ(io->latestReaders(), 2);
    EXPECT_TRUE(sleeps.requested().empty());
}

// Holds every sleep of the core library until released, so that a test can act while a thread
// sits in its back-off. One gate at a time.
class SleepGate {
public:
    SleepGate()
    {
        // Reset before the hook goes in; a released flag left over from an earlier gate would let
        // sleeps through at once.
        state() = {};
        _previous = orvik::setSleepHook(&park);
    }
    ~SleepGate()
    {
        // Threads still parked must be let go before the old hook returns, since nothing would
        // wake them later.
        release();
        orvik::setSleepHook(_previous);
    }
    SleepGate(const SleepGate&) = delete;
    SleepGate& operator=(const SleepGate&) = delete;

    bool waitUntilParked(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex());
        return changed().wait_for(lock, limit, [] { return state().parked > 0; });
    }
    void release()
    {
        {
            const std::lock_guard lock(mutex());
            state().released = true;
        }
        changed().notify_all();
    }

private:
    // Static, because the hook is a plain function without an object. parked never goes down, and
    // released stays true, so sleeps after the release return immediately.
    struct State {
        int parked = 0;
        bool released = false;
    };
    static void park(uint32_t /*microseconds*/)
    {
        std::unique_lock lock(mutex());
        ++state().parked;
        // Wakes waitUntilParked. Test and parked threads share one condition variable, so each
        // wait has its own predicate.
        changed().notify_all();
        changed().wait(lock, [] { return state().released; });
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed()
    {
        static std::condition_variable cv;
        return cv;
    }
    static State& state()
    {
        static State s;
        return s;
    }

    orvik::SleepHook _previous = nullptr;
};

TEST(EncDataKeyReaderTest, LookupsDoNotWaitForAThreadInItsBackOff)
{
    KeyRepo repo;
    repo.commitKeys(keyRange(0, 9));
    repo.commitKeys(keyRange(128, 130));
    const auto io = std::make_shared<RemoteAuthIoHelper>();
    EncDataKeyReader reader(repo.root, io);
    ASSERT_EQ(reader.getEncKeys({3, 128}), expectedKeys({3, 128}));

    SleepGate gate;
    auto loader = std::async(std::launch::async, [&reader] { return reader.getEncKeys({20}); });
    ASSERT_TRUE(gate.waitUntilParked(std::chrono::seconds(30)));

    // A cached key, a key of the area being refreshed, a key of another cached area.
    auto lookups = std::async(std::launch::async, [&reader] { return reader.getEncKeys({3, 5, 129}); });
    // Only stored here and asserted after the release: a failing ASSERT would leave the test, and
    // the futures' destructors would block on threads that are still parked.
    const bool lookupsDone = lookups.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Another key of the file being read waits for that read instead of reading itself.
    auto waiter = std::async(std::launch::async, [&reader] { return reader.getEncKeys({21}); });
    // Committed before the release, so that the reread after the back-off finds both 20 and 21.
    repo.commitKeys(keyRange(10, 25));
    gate.release();

    ASSERT_TRUE(lookupsDone) << "a lookup of cached keys waited for the thread in its back-off";
    EXPECT_EQ(lookups.get(), expectedKeys({3, 5, 129}));
    EXPECT_EQ(loader.get(), expectedKeys({20}));
    EXPECT_EQ(waiter.get(), expectedKeys({21}));
    EXPECT_EQ(io->cachedReaders(), 4);
    // Two latest readers before the back-off and two after it; a read of its own for key 21 would
    // raise the count.
    EXPECT_EQ(io->latestReaders(), 4);
}

} // namespace
