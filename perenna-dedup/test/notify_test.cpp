/*
 * Checks a notification object that hands callbacks to an event loop. One init call fixes the loop
 * and the kind of callback, each send queues work, and nothing runs until the fixture drains the
 * loop. Sending in a form that does not fit the chosen kind is refused.
 */
#include "zelmdedup-engine/parallel/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using DedupAgent::Parallel::ExceptionPtr;
using DedupAgent::Parallel::Notify;
using orvik::exception::InvalidArgument;
using palisor::testing::expectError;

class NotifyTest : public ::testing::Test {
protected:
    // Runs what was posted so far.
    void runLoop()
    {
        // run() leaves the context stopped once it is out of work, and a later run() would return
        // at once. Restarting first lets one test drain the loop several times.
        io.restart();
        io.run();
    }

    boost::asio::io_context io;
    std::vector<std::string> calls;
};

TEST_F(NotifyTest, SendPostsAndNeverRunsInline)
{
    Notify notify;
    notify.init(&io, [this] { calls.push_back("f"); });
    notify.send();
    notify.send();
    EXPECT_TRUE(calls.empty());
    runLoop();
    // Two sends give two calls; they are not combined into one.
    EXPECT_EQ(calls, (std::vector<std::string>{"f", "f"}));

    // Even a send from a thread that runs the loop is only queued.
    boost::asio::post(io, [&] {
        notify.send();
        calls.push_back("after send");
    });
    runLoop();
    EXPECT_EQ(calls.back(), "f");
    EXPECT_EQ(calls[calls.size() - 2], "after send");
}

TEST_F(NotifyTest, ALoopOnlyNotificationPostsWhatItIsGiven)
{
    Notify poster;
    poster.init(&io);
    // Without a stored callback, a plain send() has nothing to post.
    expectError<InvalidArgument>([&] { poster.send(); }, "bad parameter");
    poster.send([this] { calls.push_back("given"); });
    runLoop();
    EXPECT_EQ(calls, std::vector<std::string>{"given"});
    EXPECT_EQ(poster.getIO(), &io);
}

TEST_F(NotifyTest, JsonIsDeliveredAsItWasAtTheCall)
{
    Notify notify;
    Json::Value received;
    notify.initJsonParam(&io, [&](const Json::Value& v) { received = v; });
    Json::Value value("before");
    notify.send(value);
    // Changed after the send but before the loop runs, so a notification that kept a reference
    // would deliver the new text.
    value = "after";
    runLoop();
    EXPECT_EQ(received.asString(), "before");
}

TEST_F(NotifyTest, ExceptionPointersAndIntCallbacks)
{
    Notify except;
    std::string message;
    except.initExcept(&io, [&](ExceptionPtr eptr) { message = palisor::testing::messageOf(eptr); });
    except.send(std::make_exception_ptr(std::runtime_error("failed")));
    runLoop();
    EXPECT_EQ(message, "failed");
    EXPECT_TRUE(except.getIntFunc().empty());

    Notify withInt;
    int got = 0;
    withInt.initIntParam(&io, [&](int v) { got = v; });
    auto f = withInt.getIntFunc();
    ASSERT_FALSE(f.empty());
    // The function from getIntFunc() calls the callback directly: got is already 5 without running
    // the loop, unlike with send().
    f(5);
    EXPECT_EQ(got, 5);
    EXPECT_TRUE(withInt.getExceptFunc().empty());
    expectError<InvalidArgument>([&] { withInt.send(); }, "bad parameter");
    expectError<InvalidArgument>([&] { withInt.send(Json::Value(1)); }, "bad parameter");
}

TEST_F(NotifyTest, InitialisationHappensOnce)
{
    Notify notify;
    expectError<InvalidArgument>([&] { notify.send(); }, "Notify is not init!");
    expectError<InvalidArgument>([&] { notify.init(nullptr); }, "bad parameter");
    // The refused null loop did not count as initialisation, so the real one below still succeeds.
    expectError<InvalidArgument>([&] { notify.send([] {}); }, "Notify is not init!");
    notify.initIntParam(&io, [](int) {});
    expectError<orvik::exception::DedupEngine::DedupException>([&] { notify.init(&io, [] {}); },
                                                               "Notify has been init!");

    Notify empty;
    expectError<InvalidArgument>([&] { empty.init(&io, DedupAgent::Parallel::notify_cb()); }, "bad parameter");
    // An empty callback given with a valid loop is refused too, yet it uses up the single
    // initialisation.
    expectError<orvik::exception::DedupEngine::DedupException>([&] { empty.init(&io); }, "Notify has been init!");
}

} // namespace
