/*
 * Checks the worker's command names, its command admission rules and the slot that keeps a
 * session's fatal error, all without a running session. The admission part states the rules a
 * second time in expectedRefusal() and compares them with checkCommandAdmitted() for each mix of
 * state, command and flags. A change to the admission rules therefore has to be made in both
 * places, and the closing count of admitted mixes has to follow. The error slot is driven by
 * hand-made exception pointers, so the order of the set() calls in that test matters.
 */
#include "zelmdedup-agent/worker/worker_session_lib.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace {

using namespace DedupAgent::Worker;
namespace ex = orvik::exception;

// Numbers without a command, negative ones included, must give "Unknown" and not a null pointer,
// because callers build std::string values from the result.
TEST(WorkerSessionNames, CommandAndStateNames)
{
    EXPECT_STREQ(cmdToStr(CMD_NONE), "CMD_NONE");
    EXPECT_STREQ(cmdToStr(CMD_CHECK_CONNECTION_ACCEPT), "CMD_CHECK_CONNECTION_ACCEPT");
    EXPECT_STREQ(cmdToStr(CMD_NOTIFY), "CMD_NOTIFY");
    EXPECT_STREQ(cmdToStr(CMD_GET_DEBUG_STATISTICS), "CMD_GET_DEBUG_STATISTICS");
    EXPECT_STREQ(cmdToStr(CMD_READ), "CMD_READ");
    EXPECT_STREQ(cmdToStr(CMD_MAX), "CMD_MAX");
    EXPECT_STREQ(cmdToStr(17), "Unknown");
    EXPECT_STREQ(cmdToStr(-1), "Unknown");
    EXPECT_STREQ(toStr(NOT_OPENED), "NOT_OPENED");
    EXPECT_STREQ(toStr(CLOSED), "CLOSED");
}

// What the state table admits; nullopt for an admitted command, else the refusal's message end.
std::optional<std::string> expectedRefusal(int cmd, const AdmissionState& s)
{
    const std::string name = cmdToStr(cmd);
    // The order of these checks is part of the rule: with a flush pending and a read running, the
    // flush message must win, and the state is looked at only when both flags are off.
    if (s.isFlushPending) {
        return "cmd[" + name + "] is not allowed: is doing checkpoint";
    }
    if (s.isReading) {
        return "It's reading now, any command[" + name + "] is not allowed.";
    }
    const std::string notAllowed = "command [" + name + "] is not allowed";
    switch (s.state) {
    case NOT_OPENED:
        if (cmd == CMD_CHECK_CONNECTION_ACCEPT || cmd == CMD_OPEN_WORKER_STREAM) {
            return std::nullopt;
        }
        return notAllowed;
    // Some commands depend on the open file as well. CMD_OPEN needs none open, while the write,
    // clone, close and read commands need one.
    case WRITING:
        if (cmd == CMD_CHECK_CONNECTION_ACCEPT || cmd == CMD_CLOSE_WORKER_STREAM || cmd == CMD_CHECKPOINT ||
            cmd == CMD_GET_STATISTIC) {
            return std::nullopt;
        }
        if (cmd == CMD_OPEN) {
            return s.isOpenFile
                       ? std::optional<std::string>("stream can not open file twice, state[WRITING], is_open_file[1]")
                       : std::nullopt;
        }
        if (cmd == CMD_WRITE_SHM || cmd == CMD_WRITE_CLONE || cmd == CMD_CLOSE || cmd == CMD_READ) {
            return s.isOpenFile ? std::nullopt
                                : std::optional<std::string>(
                                      "stream is not ready for the request, state[WRITING], is_open_file[0]");
        }
        return notAllowed;
    case CANCEL:
    case CLOSED:
        return notAllowed;
    }
    // Reached only by a state value outside the enumerators handled above; it is refused like a
    // closed session.
    return notAllowed;
}

// Walks the full cross product, so a newly added command below CMD_MAX is tried without touching
// the loop. The expected message is built from the same cmdToStr(), so numbers without a name are
// covered too.
TEST(WorkerSessionAdmission, EveryStateCommandAndFlag)
{
    int admitted = 0;
    for (const SESSION_STATE state : {NOT_OPENED, WRITING, CANCEL, CLOSED}) {
        for (int cmd = CMD_NONE; cmd <= CMD_MAX; ++cmd) {
            for (const bool openFile : {false, true}) {
                for (const bool flushPending : {false, true}) {
                    for (const bool reading : {false, true}) {
                        const AdmissionState session{state, openFile, flushPending, reading};
                        SCOPED_TRACE(std::string(toStr(state)) + " " + cmdToStr(cmd) + " open " +
                                     std::to_string(openFile) + " flush " + std::to_string(flushPending) + " reading " +
                                     std::to_string(reading));
                        const std::optional<std::string> refusal = expectedRefusal(cmd, session);
                        if (!refusal) {
                            EXPECT_NO_THROW(checkCommandAdmitted(cmd, session));
                            ++admitted;
                        } else if (flushPending) {
                            // A pending flush has an exception type of its own, which lets a
                            // caller tell it from a lasting refusal; the other refusals share
                            // DedupException.
                            palisor::testing::expectError<ex::DedupEngine::CheckpointPending>(
                                [&] { checkCommandAdmitted(cmd, session); }, *refusal);
                        } else {
                            palisor::testing::expectError<ex::DedupEngine::DedupException>(
                                [&] { checkCommandAdmitted(cmd, session); }, *refusal);
                        }
                    }
                }
            }
        }
    }
    // NOT_OPENED: 2 commands x 2 open flags; WRITING: 4 x 2, OPEN once, four file commands once.
    EXPECT_EQ(admitted, 4 + 8 + 1 + 4);
}

// The result of set() tells whether the error was kept. A null pointer, a non-fatal error and a
// non-standard object all leave the slot empty.
TEST(WorkerSessionErrorSlot, KeepsTheFirstFatalErrorOnly)
{
    ErrorSlot slot;
    EXPECT_FALSE(slot.set(nullptr));

    Json::Value params(Json::objectValue);
    setNoneFatal(params);
    EXPECT_FALSE(slot.set(std::make_exception_ptr(ex::Exception(params, "busy for now"))));
    EXPECT_FALSE(slot.has());
    // An object outside the standard exceptions is never kept.
    EXPECT_FALSE(slot.set(std::make_exception_ptr(42)));

    // Once "first" is held, a later fatal error is turned away, so the root cause is not
    // overwritten by its consequences.
    EXPECT_TRUE(slot.set(std::make_exception_ptr(ex::NoSpace("first"))));
    EXPECT_FALSE(slot.set(std::make_exception_ptr(ex::Exception("second"))));
    EXPECT_EQ(palisor::testing::messageOf(slot.get()), "first");
    // Clearing makes the slot accept again; without it the next set() would return false because
    // "first" is still held.
    slot.clear();
    // A standard exception outside the error model is fatal.
    EXPECT_TRUE(slot.set(std::make_exception_ptr(std::runtime_error("foreign"))));
}

} // namespace
