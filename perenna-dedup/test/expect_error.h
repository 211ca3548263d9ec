// Checks that a call throws the given class with a message ending in the given text (the part
// behind the process, file and line prefix).
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "orvik/exception/exception"

template <typename Expected, typename Call>
void expectError(const Call& call, const std::string& messageEnd)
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
