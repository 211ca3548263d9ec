/*
 * Checks how ProgStack divides a percentage range among nested levels and publishes job counts
 * into a record. A level is either split with dispatch() or counted with begin(), step() and
 * end(), and a child's updates can be read through its parent because both reach the same record.
 * The tests run inside inPrivateShm() and compare the published stage and percentage, or the
 * message of a refused call. Two tests open the record by name with a separate reader to see what
 * another user of it would see.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "jobqueue.pb.h"
#include "orvik/exception/exception"
#include "orvik/progress.h"
#include "palisor/testing/expect_error.h"
#include "support/private_shm.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/workflow/progress.h"

using DedupEngine::ProgStack;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;

namespace {

// The span a level covers, as published by counting one job from its start to its end.
std::pair<float, float> spanOf(ProgStack& level)
{
    // begin() publishes the start of the span with no job done. The single job is never stepped,
    // so end() needs true to write it off and publish the end of the span.
    level.begin(7, 1, 1);
    const float start = level.get().second;
    level.end(true);
    return {start, level.get().second};
}

} // namespace

TEST(ProgStackTest, ChildrenSpanTheirSliceOfTheParent)
{
    struct Case {
        std::string name;
        std::function<ProgStack(ProgStack&)> child;
        float start;
        float end;
    };
    // Percentages are relative to the direct parent. The third case takes 20% of the range 50 to
    // 100, giving 50 to 60; the fourth skips 40% of the range 0 to 25, giving 10 to 25.
    const std::vector<Case> cases = {
        {"first of 30 and 70", [](ProgStack& top) { return top.dispatch(30); }, 0, 30},
        {"second of 30 and 70",
         [](ProgStack& top) {
             // The returned level is dropped, yet its slice stays used up, so the next dispatch
             // starts at 30.
             top.dispatch(30);
             return top.dispatch(70);
         },
         30, 100},
        {"grandchild of the second half",
         [](ProgStack& top) {
             top.dispatch(50);
             ProgStack second = top.dispatch(50);
             // The local parent is destroyed on return, so the grandchild must keep working
             // without it.
             return second.dispatch(20);
         },
         50, 60},
        {"second grandchild of the first quarter",
         [](ProgStack& top) {
             ProgStack quarter = top.dispatch(25);
             quarter.dispatch(40);
             return *quarter.dispatchPtr(60);
         },
         10, 25},
        {"last of three uneven thirds",
         [](ProgStack& top) {
             top.dispatch(33.3f);
             top.dispatch(33.3f);
             return top.dispatch(33.4f);
         },
         66.6f, 100},
    };
    inPrivateShm([&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            ProgStack top("span-" + std::to_string(i), true);
            ProgStack child = cases[i].child(top);
            const auto [start, end] = spanOf(child);
            EXPECT_NEAR(start, cases[i].start, 1e-3) << cases[i].name;
            EXPECT_NEAR(end, cases[i].end, 1e-3) << cases[i].name;
            // Stage 7 was set through the child; reading it from the top level shows that both use
            // one record.
            EXPECT_EQ(top.get().first, 7u) << cases[i].name;
        }
    });
}

TEST(ProgStackTest, CountingPublishesEveryUpdatePeriod)
{
    inPrivateShm([] {
        ProgStack top("period", true);
        top.dispatch(50);
        ProgStack level = top.dispatch(50);
        level.begin(2, 10, 3);
        // begin() publishes at once, before any job is done.
        EXPECT_EQ(level.get(), std::make_pair(2u, 50.0f));
        // Published after the 3rd, 6th and 9th job only.
        const std::vector<float> afterStep = {50, 50, 65, 65, 65, 80, 80, 80, 95, 95};
        // Ten jobs share a slice of 50, so each is worth 5 points: 50 + 3 * 5 = 65 after the
        // third, then 80 and 95. The tenth job publishes nothing because 10 is not a multiple of
        // 3.
        for (size_t done = 0; done < afterStep.size(); ++done) {
            level.step();
            EXPECT_NEAR(level.get().second, afterStep[done], 1e-4) << "after job " << done + 1;
        }
        // end() publishes the full span even when the last step fell between two update periods.
        level.end(false);
        EXPECT_EQ(level.get(), std::make_pair(2u, 100.0f));
    });
}

TEST(ProgStackTest, ZeroUpdatePeriodNeverPublishes)
{
    inPrivateShm([] {
        ProgStack top("silent", true);
        ProgStack level = top.dispatch(100);
        level.begin(4, 10, 0);
        level.step(5);
        level.step(5);
        level.end(false);
        // With period 0 even begin() and end() stay silent, so the record still holds its initial
        // stage 0 and not 4.
        EXPECT_EQ(level.get(), std::make_pair(0u, 0.0f));
    });
}

TEST(ProgStackTest, WrittenOffJobsPublishTheEndOfTheSpan)
{
    inPrivateShm([] {
        ProgStack top("ignore", true);
        ProgStack level = top.dispatch(40);
        level.begin(1, 10, 5);
        level.step(9);
        expectError<DedupException>([&] { level.end(false); }, "some jobs remain unfinished[9/10]");
        // The refused end(false) left the level open, so it can still be ended. Writing off the
        // missing job publishes 40, the end of the slice, and not the 36 that nine of ten jobs
        // would give.
        level.end(true);
        EXPECT_NEAR(level.get().second, 40.0f, 1e-4);
        // An ended level cannot be reused; counting again needs a new level.
        expectError<DedupException>([&] { level.begin(1, 1, 1); }, "double begin()");
    });
}

TEST(ProgStackTest, MisuseIsRefusedWithItsMessage)
{
    struct Case {
        std::string name;
        std::function<void(ProgStack&)> misuse;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"step beyond the total",
         [](ProgStack& l) {
             l.begin(1, 10, 1);
             l.step(11);
         },
         "done job[11] exceeds total job[10]"},
        {"step without begin", [](ProgStack& l) { l.step(); }, "step() without begin()"},
        {"end without begin", [](ProgStack& l) { l.end(true); }, "end() without begin()"},
        {"second begin",
         [](ProgStack& l) {
             l.begin(1, 10, 1);
             l.begin(1, 10, 1);
         },
         "double begin()"},
        {"begin after dispatch",
         [](ProgStack& l) {
             l.dispatch(10);
             l.begin(1, 10, 1);
         },
         "progress was already dispatch()"},
        {"dispatch after begin",
         [](ProgStack& l) {
             l.begin(1, 10, 1);
             l.dispatch(10);
         },
         "progress was already begin()"},
        {"slices beyond the whole",
         [](ProgStack& l) {
             l.dispatch(30);
             l.dispatch(70);
             // 30 + 70 already uses the whole level, so even 1 more is refused. The message gives
             // the share already used, then the share asked for.
             l.dispatch(1);
         },
         "percentage out of range[100.0][1.0]"},
    };
    inPrivateShm([&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            ProgStack top("misuse-" + std::to_string(i), true);
            ProgStack level = top.dispatch(100);
            SCOPED_TRACE(cases[i].name);
            expectError<DedupException>([&] { cases[i].misuse(level); }, cases[i].message);
        }
        ProgStack top("zero", true);
        // A zero share is refused as an InvalidArgument, unlike the misuses above, which raise
        // DedupException.
        expectError<orvik::exception::InvalidArgument>([&] { top.dispatch(0); }, "invalid percentage 0");
    });
}

TEST(ProgStackTest, RefusedStepChangesNoCount)
{
    inPrivateShm([] {
        ProgStack top("count", true);
        top.begin(1, 10, 1);
        top.step(4);
        // 4 + 7 = 11 would exceed the total of 10. The next refused value would make 4 + (2^64 -
        // 1) wrap to 3, which a check on the plain sum would accept.
        EXPECT_THROW(top.step(7), DedupException);
        // Large enough to wrap a naive sum of done and new jobs.
        EXPECT_THROW(top.step(std::numeric_limits<uint64_t>::max()), DedupException);
        // This reaches exactly 10 only if both refused steps left the count at 4; otherwise this
        // step or end(false) would throw.
        top.step(6);
        top.end(false);
        EXPECT_EQ(top.get(), std::make_pair(1u, 100.0f));
    });
}

TEST(ProgStackTest, AttributesReachTheRecord)
{
    inPrivateShm([] {
        ProgStack top("attributes", false);
        // Attributes can be set without begin(); they do not depend on job counting.
        top.updateUint64Attr1(11);
        top.updateUint64Attr2(std::numeric_limits<uint64_t>::max());
        const orvik::Progress reader("attributes", orvik::ProgAct::Read);
        const auto attr = reader._getAttr();
        EXPECT_EQ(attr.uint64_attr1(), 11u);
        EXPECT_EQ(attr.uint64_attr2(), std::numeric_limits<uint64_t>::max());
    });
}

TEST(ProgStackTest, JobLevelWritesTheRecordTheServiceNamed)
{
    inPrivateShm([] {
        // The variable must be set before the ProgStack is built, since this constructor gets no
        // record name and takes it from the environment.
        ASSERT_EQ(::setenv(orvik::JobProgressUpdater::JobProgressEnvKey.c_str(), "job-17.prog", 1), 0);
        ProgStack top(true);
        top.begin(5, 4, 1);
        top.step(3);
        const orvik::Progress reader("job-17.prog", orvik::ProgAct::Read);
        const auto record = reader.get();
        EXPECT_TRUE(std::get<0>(record));
        EXPECT_EQ(std::get<1>(record), 5u);
        // Three of four jobs with period 1 publish 75 percent.
        EXPECT_EQ(std::get<2>(record), 75.0f);
    });
}
