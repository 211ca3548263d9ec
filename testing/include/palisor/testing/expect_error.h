// Checks on the class and message of what a call throws.
#pragma once

// Checks on what a call throws: the class and the end of its message, or the whole message for
// finer checks.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace palisor::testing {

namespace detail {

// Called inside a handler: the message of the exception in flight, when it has one.
inline std::string currentMessage()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(no message)";
    }
}

} // namespace detail

// The message of the Expected that `call` throws. A failure, and an empty text, when it throws
// nothing or another class.
template <typename Expected = std::exception, typename Call> std::string messageOf(const Call& call)
{
    try {
        call();
    } catch (const Expected& e) {
        return e.what();
    } catch (...) {
        ADD_FAILURE() << "other class thrown: " << detail::currentMessage();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// The message of an exception captured elsewhere (a worker thread's failure, say).
inline std::string messageOf(const std::exception_ptr& captured)
{
    return messageOf([&] { std::rethrow_exception(captured); });
}

// Expects `call` to throw an Expected whose message ends with `messageEnd`.
template <typename Expected, typename Call> void expectError(const Call& call, const std::string& messageEnd)
{
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected " << messageEnd;
    } catch (const Expected& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with(messageEnd)) << e.what() << " does not end with " << messageEnd;
    } catch (...) {
        ADD_FAILURE() << "other class thrown: " << detail::currentMessage();
    }
}

} // namespace palisor::testing
