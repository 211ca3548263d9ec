/*
 * Checks how PoolControl keeps four paths, a session id and one commit id per stream, and how it
 * guards those ids. The tests build a control from known values, call commit() or connectCheck(),
 * then compare the whole id array, so a refused call that still changed some slot is noticed.
 * Commit ids may stay equal or grow, never shrink. The last test builds controls from repository
 * objects and checks the pool and index paths derived from them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/expect_error.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using orvik::exception::DedupEngine::DedupException;

namespace {

// Stream i has committed 100 + i.
CommitIDArray steppedIDs()
{
    CommitIDArray ids{};
    for (size_t i = 0; i < ids.size(); ++i) {
        // Each slot gets a different value, so reading or writing the wrong stream shows up in a
        // comparison.
        ids[i] = 100 + i;
    }
    return ids;
}

// The four paths all differ, so a getter that returned a neighbour's path would fail its check.
PoolControl makeControl()
{
    return PoolControl("/p", "/pw", "/ip", "/ipw", 77, steppedIDs());
}

} // namespace

TEST(PoolControlTest, KeepsWhatItWasBuiltWith)
{
    const PoolControl control = makeControl();
    EXPECT_EQ(control.getPoolPath(), orvik::Path("/p"));
    EXPECT_EQ(control.getPoolWrite(), orvik::Path("/pw"));
    EXPECT_EQ(control.getIndexPoolPath(), orvik::Path("/ip"));
    EXPECT_EQ(control.getIndexPoolWritePath(), orvik::Path("/ipw"));
    EXPECT_EQ(control.getSessionID(), 77u);
    EXPECT_EQ(control.getCommitIDArr(), steppedIDs());
    // Stream 255 is the highest a uint8_t can name, and its id is 100 + 255 = 355.
    EXPECT_EQ(control.getCommitID(255), 355u);
}

TEST(PoolControlTest, StreamCommitNeverGoesBack)
{
    struct Case {
        uint8_t stream;
        uint64_t commitID;
        std::optional<std::string> error; // nullopt: accepted
    };
    // Stream 3 starts at 103, so the first row commits an equal id, which is accepted. Streams 0
    // and 255 start at 100 and 355, so 99 and 354 are each one too low.
    const Case cases[] = {
        {3, 103, std::nullopt},
        {3, 500, std::nullopt},
        {0, 99, "Invalid commit ID[99][100], stream[0]"},
        {255, 354, "Invalid commit ID[354][355], stream[255]"},
        {255, UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commitID);
        // A fresh control per case keeps an accepted commit from raising the starting id of the
        // next one.
        PoolControl control = makeControl();
        const uint64_t before = control.getCommitID(c.stream);
        if (c.error) {
            expectError<DedupException>([&] { control.commit(c.stream, c.commitID); }, *c.error);
            EXPECT_EQ(control.getCommitIDArr(), steppedIDs());
        } else {
            // commit() returns the id it replaced, not the new one.
            EXPECT_EQ(control.commit(c.stream, c.commitID), before);
            CommitIDArray expected = steppedIDs();
            expected[c.stream] = c.commitID;
            EXPECT_EQ(control.getCommitIDArr(), expected);
        }
    }
}

TEST(PoolControlTest, WholeArrayCommitIsAllOrNothing)
{
    std::map<size_t, int64_t> everySlotRaised;
    std::list<uint8_t> everyStream;
    for (size_t i = 0; i < 256; ++i) {
        everySlotRaised[i] = 1;
        everyStream.push_back(static_cast<uint8_t>(i));
    }
    struct Case {
        const char* name;
        std::map<size_t, int64_t> changes;       // slot -> difference to the stored id
        std::optional<std::list<uint8_t>> grown; // nullopt: refused with `error`
        std::string error;
    };
    // In the fourth row slot 0 rises from 100 to 105 before slot 5 falls from 105 to 104, so
    // storing slots while checking them would leave slot 0 changed. In the fifth, slots 9 and 255
    // are both too low and the message names the lower slot.
    const Case cases[] = {
        {"all equal", {}, std::list<uint8_t>{}, ""},
        {"two raised", {{200, 7}, {3, 1}}, std::list<uint8_t>{3, 200}, ""},
        {"every slot raised", everySlotRaised, everyStream, ""},
        {"raised before a lowered one", {{0, 5}, {5, -1}}, std::nullopt, "Invalid commit ID[5]"},
        {"first lowered reported", {{255, -1}, {9, -100}}, std::nullopt, "Invalid commit ID[9]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolControl control = makeControl();
        CommitIDArray next = steppedIDs();
        for (const auto& [slot, diff] : c.changes) {
            // A negative difference converts to uint64_t and wraps, which still subtracts: slot 5
            // goes from 105 to 104 with -1.
            next[slot] += diff;
        }
        if (c.grown) {
            // The returned list names the streams that grew, in ascending order; equal ids are
            // left out.
            EXPECT_EQ(control.commit(next), *c.grown);
            EXPECT_EQ(control.getCommitIDArr(), next);
        } else {
            expectError<DedupException>([&] { control.commit(next); }, c.error);
            EXPECT_EQ(control.getCommitIDArr(), steppedIDs());
        }
    }
}

TEST(PoolControlTest, ConnectCheckRefusesAClientAheadOfTheServer)
{
    const PoolControl control = makeControl();
    EXPECT_NO_THROW(control.connectCheck(7, 107));
    EXPECT_NO_THROW(control.connectCheck(7, 5000));
    // The control holds the client's id, 107 for stream 7, and the argument is the server's. Equal
    // or larger server ids pass; 106 is refused.
    expectError<DedupException>([&] { control.connectCheck(7, 106); },
                                "client larger than server, stream[7], commit client[107], server[106]");
}

TEST(PoolControlTest, PathsFromRepositories)
{
    const CommitIDArray ids = steppedIDs();
    const PoolControl agent(RepositoryAgent("/agent"), 1, ids);
    EXPECT_EQ(agent.getPoolPath(), orvik::Path("/agent/@data/Pool"));
    EXPECT_EQ(agent.getPoolWrite(), orvik::Path("/agent/@data/@data_write/Pool"));
    // An agent repository has no separate index location, so both index paths equal the pool
    // paths.
    EXPECT_EQ(agent.getIndexPoolPath(), agent.getPoolPath());
    EXPECT_EQ(agent.getIndexPoolWritePath(), agent.getPoolWrite());
    EXPECT_EQ(agent.getCommitIDArr(), ids);
    EXPECT_EQ(agent.getSessionID(), 1u);

    const PoolControl single(ServerRepository("/pv/acc", std::nullopt), 2, ids);
    EXPECT_EQ(single.getPoolPath(), orvik::Path("/pv/acc/@data/Pool"));
    EXPECT_EQ(single.getPoolWrite(), orvik::Path("/pv/acc/@data/@data_write/Pool"));
    EXPECT_EQ(single.getIndexPoolPath(), single.getPoolPath());
    EXPECT_EQ(single.getIndexPoolWritePath(), single.getPoolWrite());

    // With an index path given, only the index pair moves to that root; the pool pair stays the
    // same as in the case without one.
    const PoolControl split(ServerRepository("/pv/acc", orvik::Path("/pv_index/acc")), 3, ids);
    EXPECT_EQ(split.getPoolPath(), orvik::Path("/pv/acc/@data/Pool"));
    EXPECT_EQ(split.getPoolWrite(), orvik::Path("/pv/acc/@data/@data_write/Pool"));
    EXPECT_EQ(split.getIndexPoolPath(), orvik::Path("/pv_index/acc/@data/Pool"));
    EXPECT_EQ(split.getIndexPoolWritePath(), orvik::Path("/pv_index/acc/@data/@data_write/Pool"));
}
