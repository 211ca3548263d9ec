// The process's stop of its server calls, coming while a read from the storage pauses between two tries: the pause
// ends at once and nothing is tried after it. Each row runs in a child, since the stop lasts for the process's life,
// on the real clock, since a pause cut short is what is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "io_helper/scoped_remote_file.h"
#include "orvik/exception/exception"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/utility"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/stop_in_pause.h"
#include "repository/enc_data_key_reader.h"
#include "support/data_key_test_support.h"
#include "support/remote_auth_io_helper.h"

namespace {

TEST(StorageRetryStop, TheStopEndsThePauseBetweenTriesAndNothingIsTriedAfterIt)
{
    // Each row's child has its own copy of these.
    std::atomic<size_t> downloads{0};
    data_key_test::KeyRepo repo;
    repo.commitKeys(data_key_test::keyRange(0, 9));
    const auto io = std::make_shared<dedup_test::RemoteAuthIoHelper>();
    struct Row {
        const char* name;
        std::function<void()> call;
        std::function<size_t()> tries;
    };
    const Row rows[] = {
        {"download",
         [&] {
             DedupEngine::download_retry_decorator<int>(
                 [&](int) -> int {
                     ++downloads;
                     throw orvik::exception::FileNotExist("not uploaded yet");
                 },
                 orvik::Path("pool/bucket.0"), 2, false);
         },
         [&] { return downloads.load(); }},
        // The key lies beyond the stored ones; each try opens the header and the key file.
        {"data key read", [&] { DedupEngine::EncDataKeyReader(repo.root, io).getEncKeys({10}); },
         [&] { return static_cast<size_t>(io->cachedReaders() + io->latestReaders()) / 2; }},
    };
    // Every first pause is the back-off's first, a second.
    const std::chrono::milliseconds pause(orvik::exponential_retry_seconds(0) * 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                const palisor::testing::StoppedPause stopped =
                    palisor::testing::stopInPause(row.call, row.tries, &orvik::Grpc::enableAborted, pause);
                EXPECT_TRUE(stopped.error.ends_with("action is aborted")) << stopped.error;
                EXPECT_LT(stopped.tookAfterFirstTry, pause / 2) << "the pause went on after the stop";
                EXPECT_EQ(stopped.tries, 1u);
            });
    }
}

} // namespace
