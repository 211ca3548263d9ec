// Checks on what a call throws: the class and the end of its message (the part behind the
// process, file and line prefix), or the whole message for finer checks.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "orvik/exception/exception"

template <typename Expected, typename Call> void expectError(const Call& call, const std::string& messageEnd)
{
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected " << messageEnd;
    } catch (const Expected& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with(messageEnd)) << e.what() << " does not end with " << messageEnd;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other class thrown: " << e.what();
    }
}

// The message of the Expected that `call` throws; a failure, and an empty text, when it throws
// nothing. Another class goes on to the test.
template <typename Expected, typename Call> std::string messageOf(const Call& call)
{
    try {
        call();
    } catch (const Expected& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}
