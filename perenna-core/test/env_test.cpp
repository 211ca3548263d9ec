#include "orvik/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"

namespace {

using palisor::testing::ScopedEnv;

constexpr const char* kVariable = "PALISOR_ENV_TEST_VARIABLE";

TEST(EnvTest, OptionalAndRequiredReadTheCurrentValue)
{
    {
        ScopedEnv unset(kVariable, std::nullopt);
        EXPECT_EQ(orvik::process::getOptionalEnv(kVariable), std::nullopt);
    }
    {
        ScopedEnv empty(kVariable, "");
        EXPECT_EQ(orvik::process::getOptionalEnv(kVariable), std::optional<std::string>(""));
        EXPECT_EQ(orvik::process::getRequiredEnv(kVariable), "");
    }
    ScopedEnv set(kVariable, "value 1");
    EXPECT_EQ(orvik::process::getRequiredEnv(kVariable), "value 1");
    ::setenv(kVariable, "value 2", 1);
    EXPECT_EQ(orvik::process::getOptionalEnv(kVariable), std::optional<std::string>("value 2"));
    EXPECT_EQ(orvik::process::getRequiredEnv(kVariable), "value 2");
}

TEST(EnvTest, RequiredVariableThatIsUnsetThrowsNotFound)
{
    ScopedEnv unset(kVariable, std::nullopt);
    try {
        orvik::process::getRequiredEnv(kVariable);
        FAIL() << "an unset variable must throw";
    } catch (const orvik::exception::NotFound& e) {
        const std::string expectedStart = "[" + std::to_string(::getpid()) + "]perenna-core/lib/env.cpp:";
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(expectedStart, 0), 0u) << message;
        EXPECT_NE(message.find(" Environment variable [PALISOR_ENV_TEST_VARIABLE] is not set"), std::string::npos)
            << message;
    }
}

TEST(EnvTest, BoolVariableAcceptsOnlyTrueOrFalseInAnyCase)
{
    struct Case {
        std::optional<std::string> value;
        bool defaultValue;
        std::optional<bool> expected; // no value: InvalidArgument
    };
    const Case cases[] = {
        {std::nullopt, true, true},   {std::nullopt, false, false}, {"TRUE", false, true},
        {"true", false, true},        {"False", true, false},       {"1", false, std::nullopt},
        {"yes", false, std::nullopt}, {"", true, std::nullopt},     {" true", false, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv variable(kVariable, c.value);
        const std::string label = c.value.value_or("<unset>");
        if (c.expected) {
            EXPECT_EQ(orvik::process::getBoolEnv(kVariable, c.defaultValue), *c.expected) << label;
        } else {
            EXPECT_THROW(orvik::process::getBoolEnv(kVariable, c.defaultValue), orvik::exception::InvalidArgument)
                << label;
        }
    }
}

TEST(EnvTest, MillisecondsVariableIsAPositiveNumber)
{
    struct Case {
        std::optional<std::string> value;
        std::optional<int64_t> expected; // no value: InvalidArgument
    };
    const Case cases[] = {
        {std::nullopt, 250},  {"1", 1},           {"300000", 300000},    {"0", std::nullopt},
        {"-5", std::nullopt}, {"", std::nullopt}, {"5ms", std::nullopt}, {"9223372036855", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        ScopedEnv setting(kVariable, c.value);
        if (c.expected) {
            EXPECT_EQ(orvik::process::getMillisecondsEnv(kVariable, std::chrono::milliseconds(250)).count(),
                      *c.expected);
        } else {
            palisor::testing::expectError<orvik::exception::InvalidArgument>(
                [] { orvik::process::getMillisecondsEnv(kVariable, std::chrono::milliseconds(250)); },
                std::string(kVariable) + " [" + *c.value + "] is not a positive number of milliseconds");
        }
    }
}

} // namespace
