/*
 * Checks how a worker turns socket error codes into exceptions and how an exception travels as
 * text in a response and is raised again. The two check functions receive the same codes, and a
 * table states which class each of them throws. A marker in the exception's parameters separates
 * non-fatal errors from fatal ones, and it must survive the trip together with class, message and
 * error code.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <string>
#include <typeinfo>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

using namespace DedupAgent::Worker;
namespace ex = orvik::exception;
namespace engine = orvik::exception::DedupEngine;

namespace {

boost::system::error_code systemCode(int value)
{
    return {value, boost::system::system_category()};
}

// The dynamic class name and the message of what `check` throws for `code`.
template <class Check> std::pair<std::string, std::string> thrown(Check check, const boost::system::error_code& code)
{
    try {
        check(code);
    } catch (const ex::Exception& e) {
        // The name is taken through the base reference, so the table can tell a derived class from
        // its base, which a plain catch by type could not.
        return {e.getExceptionName(), e.what()};
    }
    // The empty pair means that nothing was thrown; it matches no expected class name, so such a
    // row fails.
    return {};
}

} // namespace

TEST(WorkerErrorMappingTest, SocketErrorsByValue)
{
    const std::string disconnect = ex::Disconnect::GetExceptionName();
    const std::string refused = engine::FailedConnect::GetExceptionName();
    const std::string engineError = engine::DedupException::GetExceptionName();
    struct Case {
        boost::system::error_code code;
        std::string socketClass;
        std::string parsingClass;
    };
    // asio's eof has the value 2 in its own category, the same number as ENOENT in the system
    // category, and both mean a disconnect. Network and reset errors count as a disconnect for
    // socket access but as a general engine error while a command is parsed.
    const Case cases[] = {
        {boost::asio::error::eof, disconnect, disconnect},
        {systemCode(ENOENT), disconnect, disconnect},
        {systemCode(EPIPE), disconnect, disconnect},
        {systemCode(ENETDOWN), disconnect, engineError},
        {systemCode(ENETUNREACH), disconnect, engineError},
        {systemCode(ENETRESET), disconnect, engineError},
        {systemCode(ECONNABORTED), disconnect, engineError},
        {systemCode(ECONNRESET), disconnect, engineError},
        {systemCode(ECONNREFUSED), refused, engineError},
        {boost::asio::error::operation_aborted, engineError, engineError},
        {systemCode(EINVAL), engineError, engineError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown(check_socket_err, c.code).first, c.socketClass) << c.code.value();
        EXPECT_EQ(thrown(check_error_during_parsing_cmd, c.code).first, c.parsingClass) << c.code.value();
    }

    // The system's own text is looked up, so the test does not depend on its wording; the number
    // 125 is ECANCELED on Linux.
    const std::string message = boost::system::error_code(systemCode(ECANCELED)).message();
    EXPECT_TRUE(thrown(check_socket_err, systemCode(ECANCELED))
                    .second.ends_with("failed to access socket. err[125], msg:[" + message + "]"));
    EXPECT_TRUE(
        thrown(check_error_during_parsing_cmd, systemCode(ECANCELED)).second.ends_with("error: [" + message + "]"));
    EXPECT_TRUE(thrown(check_socket_err, systemCode(ECONNRESET)).second.find("disconnect. err[") != std::string::npos);
    // EXPECT_THROW accepts derived classes, so this shows that a refused connection can also be
    // caught as a DedupException.
    EXPECT_THROW(check_socket_err(systemCode(ECONNREFUSED)), engine::DedupException);

    // Success passes, whatever its category.
    EXPECT_NO_THROW(check_socket_err({}));
    EXPECT_NO_THROW(check_socket_err({0, boost::asio::error::get_misc_category()}));
    EXPECT_NO_THROW(check_error_during_parsing_cmd({0, boost::asio::error::get_misc_category()}));
}

TEST(WorkerErrorMappingTest, NoneFatalMarker)
{
    EXPECT_TRUE(isFatalErr(ex::Exception("plain")));

    Json::Value params(Json::objectValue);
    // Neither the string "true" nor the boolean false makes an error non-fatal, so the key being
    // present is not enough.
    params["none_fatal_error"] = "true";
    EXPECT_TRUE(isFatalErr(ex::Exception(params, "a string is not the marker")));
    params["none_fatal_error"] = false;
    EXPECT_TRUE(isFatalErr(ex::Exception(params, "false")));

    setNoneFatal(params);
    EXPECT_FALSE(isFatalErr(engine::DedupException(params, "marked")));
}

TEST(WorkerErrorMappingTest, ResponseErrTravelsAndIsRaisedAgain)
{
    Json::Value params(Json::objectValue);
    setNoneFatal(params);
    // The exception is built with code 7 and a format string that gives "stopped [3]"; both must
    // come back unchanged.
    const std::string err = toResponseErr(std::make_exception_ptr(engine::Canceled(7, params, "stopped [%d]", 3)));
    try {
        DedupAgent::Backup::check_err_after_response(err, "");
        ADD_FAILURE() << "nothing raised";
    } catch (const engine::Canceled& e) {
        EXPECT_STREQ(e.what(), "stopped [3]");
        EXPECT_EQ(e.getErrorCode(), 7);
        EXPECT_FALSE(isFatalErr(e));
    }

    // A failure outside the hierarchy arrives as a plain Exception with no message.
    const std::string foreign = toResponseErr(std::make_exception_ptr(std::runtime_error("secret")));
    // The text of a foreign exception must not appear in the response, as it would otherwise be
    // passed on to the other side.
    EXPECT_EQ(foreign.find("secret"), std::string::npos);
    EXPECT_EQ(
        palisor::testing::messageOf<ex::Exception>([&] { DedupAgent::Backup::check_err_after_response(foreign, ""); }),
        "");

    // The notify's error is raised before the response's own.
    EXPECT_THROW(DedupAgent::Backup::check_err_after_response(foreign, err), engine::Canceled);
    EXPECT_NO_THROW(DedupAgent::Backup::check_err_after_response("", ""));
    // An empty JSON object means that there was no error, whereas text that cannot be parsed is
    // raised as an error itself instead of passing as success.
    EXPECT_NO_THROW(DedupAgent::Backup::check_err_after_response("{}", "{}"));
    palisor::testing::expectError<engine::DedupException>(
        [] { DedupAgent::Backup::check_err_after_response("not json", ""); }, "parse err json faield [not json]");
}
