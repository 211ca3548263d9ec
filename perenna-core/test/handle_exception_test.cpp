/*
 * Checks that handleException, called inside a catch block, logs the exception in flight and then
 * rethrows or swallows it as the policy says. The fixture's captured log gives back the written
 * lines, and the tests check their number, level and text in order. A table runs one nested try
 * over several kinds of exception and policies; separate tests cover the identity and class of a
 * rethrown object, and a call with no exception in flight.
 */
#include "orvik/exception/handle_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "support/captured_core_log.h"

namespace {

using orvik::exception::handleException;
using orvik::exception::HandleType;

class HandleExceptionTest : public core_test::CoreLogTest {};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(HandleExceptionTest, ErrorModelExceptionIsLoggedThenTheSameObjectRethrown)
{
    // Both handlers catch by reference, so these are addresses of the exception object itself. A
    // bare `throw;` keeps that object, while throwing a copy would give another address. The
    // pointers are only compared, since the object is gone once the outer handler ends.
    const void* thrown = nullptr;
    const void* caughtOutside = nullptr;
    try {
        try {
            throw orvik::exception::NoSpace(28, "[1]x.cpp:2 disk full");
        } catch (const orvik::exception::NoSpace& e) {
            thrown = &e;
            handleException(HandleType::Rethrow, "writeBucket");
        }
    } catch (const orvik::exception::NoSpace& e) {
        caughtOutside = &e;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_EQ(caughtOutside, thrown);

    const auto lines = _log.lines();
    // An ASSERT, because lines[0] to lines[2] are indexed below and a shorter log must end the
    // test first.
    ASSERT_GE(lines.size(), 3u);
    // The `$` right after the fixed words shows that this line carries no message; code and
    // message follow in the third line.
    EXPECT_TRUE(std::regex_search(
        lines[0],
        std::regex(R"( \[ERROR\]\[handle_exception\.cpp:\d+\]\(\d+,\d+\) writeBucket - caught orvik::exception$)")))
        << lines[0];
    EXPECT_TRUE(contains(lines[1], "========== Exception Class [orvik::exception::NoSpace] =========="));
    // The message keeps its own `[1]x.cpp:2` prefix, while the position before it names
    // handle_exception.cpp, the place that logs and not the place that threw.
    EXPECT_TRUE(std::regex_search(
        lines[2],
        std::regex(
            R"( \[ERROR\] handle_exception\.cpp:\d+\(\d+,\d+\) Code: \[28\] What: \[\[1\]x\.cpp:2 disk full\]$)")))
        << lines[2];
    // Every remaining line is a backtrace frame.
    for (size_t i = 3; i < lines.size(); ++i) {
        EXPECT_TRUE(contains(lines[i], "handle_exception.cpp(")) << lines[i];
    }
}

// One row of the table: what is thrown, the policy, and what must show in the log and outside.
// `exceptionBlock` counts only when `textLine` is set, as the test returns earlier otherwise.
struct PolicyCase {
    const char* name;
    std::function<void()> thrower;
    HandleType policy;
    std::optional<std::string> textLine; // the tail of the first line; nothing logged when empty
    bool exceptionBlock;
    bool rethrown;
};

class HandlePolicyTest : public HandleExceptionTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(HandlePolicyTest, LogsByKindAndPolicy)
{
    const auto& param = GetParam();
    // Catching with `...` on both levels lets one body serve every row, even the thrown int 7,
    // which has no base class to catch by.
    bool rethrown = false;
    try {
        try {
            param.thrower();
        } catch (...) {
            handleException(param.policy, "ctx");
        }
    } catch (...) {
        rethrown = true;
    }
    EXPECT_EQ(rethrown, param.rethrown);

    const auto lines = _log.lines();
    // No expected text means full silence, and the dereference of textLine further down depends on
    // this return.
    if (!param.textLine) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_FALSE(lines.empty());
    // The first line carries `[WARNIN]` and the block below `[WARNING]`; both spellings are
    // matched exactly as logged.
    const std::string word = param.policy == HandleType::Rethrow ? "[ERROR]" : "[WARNIN]";
    EXPECT_TRUE(contains(lines[0], word + "[handle_exception.cpp:")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(*param.textLine)) << lines[0];
    if (param.exceptionBlock) {
        // Text line, class heading and code line make three; backtrace frames may follow, so there
        // is no upper bound. Without a block, exactly one line is allowed.
        ASSERT_GE(lines.size(), 3u);
        const std::string prefix = param.policy == HandleType::Rethrow ? " [ERROR] " : " [WARNING] ";
        EXPECT_TRUE(contains(lines[2], prefix + "handle_exception.cpp:")) << lines[2];
    } else {
        EXPECT_EQ(lines.size(), 1u);
    }
}

// The value 2 is neither Rethrow nor Ignore, and it swallows without a line. gtest builds the test
// names from the first field, so those must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Policies, HandlePolicyTest,
    ::testing::Values(PolicyCase{"ErrorModelIgnored", [] { throw orvik::exception::NoSpace("[1]x.cpp:2 full"); },
                                 HandleType::Ignore, " ctx - caught orvik::exception", true, false},
                      PolicyCase{"StandardRethrown", [] { throw std::runtime_error("boom"); }, HandleType::Rethrow,
                                 " ctx - caught std::exception[boom]", false, true},
                      PolicyCase{"StandardIgnored", [] { throw std::runtime_error("boom"); }, HandleType::Ignore,
                                 " ctx - caught std::exception[boom]", false, false},
                      PolicyCase{"UnknownRethrown", [] { throw 7; }, HandleType::Rethrow,
                                 " ctx - caught unknown exception", false, true},
                      PolicyCase{"UnknownIgnored", [] { throw 7; }, HandleType::Ignore,
                                 " ctx - caught unknown exception", false, false},
                      PolicyCase{"OtherPolicySwallowsSilently",
                                 [] { throw orvik::exception::NoSpace("[1]x.cpp:2 full"); }, static_cast<HandleType>(2),
                                 std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Throwing a caught std::exception by value would slice it to the base class, and the outer type
// would no longer be std::out_of_range.
TEST_F(HandleExceptionTest, StandardExceptionKeepsItsClassWhenRethrown)
{
    EXPECT_THROW(
        {
            try {
                throw std::out_of_range("range");
            } catch (...) {
                handleException(HandleType::Rethrow, "ctx");
            }
        },
        std::out_of_range);
}

// With nothing in flight a bare `throw;` would call std::terminate, so even Rethrow has to return
// here. The text line is missing too, which puts the class heading at index 0.
TEST_F(HandleExceptionTest, WithoutExceptionInFlightLogsAnErrorBlockWhateverThePolicy)
{
    for (const auto policy : {HandleType::Rethrow, HandleType::Ignore, static_cast<HandleType>(2)}) {
        Logger::Initialize(Logger::FILE_LOGGER, _log.path(), "", "", 50, Logger::ThreadSafe, Logger::DEFAULT_FLAG);
        // Emptied for each policy, so that lines[0] comes from this call and not from the pass
        // before.
        ASSERT_EQ(::truncate(_log.path().c_str(), 0), 0);

        EXPECT_NO_THROW(handleException(policy, "idle"));

        const auto lines = _log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(contains(lines[0], "========== Exception Class [orvik::exception::Exception] =========="));
        EXPECT_TRUE(std::regex_search(
            lines[1],
            std::regex(
                R"( \[ERROR\] handle_exception\.cpp:\d+\(\d+,\d+\) Code: \[0\] What: \[idle - Triggering lippincott without exception\]$)")))
            << lines[1];
    }
}

} // namespace
