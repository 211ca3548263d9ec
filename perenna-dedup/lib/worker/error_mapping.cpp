/*
 * Translates between error codes, exceptions and the JSON records used in responses. Going out, an
 * exception pointer becomes a record and then text; coming back, check_err_after_response parses
 * error texts and throws from them. The two code checks pick the exception type, which lets
 * callers tell a lost peer from other failures. A flag in an exception's parameters marks it as
 * not fatal.
 */
#include "zelmdedup-engine/worker/error_mapping.h"

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

constexpr const char* NoneFatalKey = "none_fatal_error";

} // namespace

void setNoneFatal(Json::Value& errParams)
{
    errParams[NoneFatalKey] = true;
}

bool isFatalErr(const orvik::exception::Exception& e)
{
    const Json::Value params = e.getErrorParams();
    // Fatal is the default: a missing key, or one that holds something other than a bool, counts
    // as fatal.
    if (params.isObject() && params.isMember(NoneFatalKey) && params[NoneFatalKey].isBool()) {
        return !params[NoneFatalKey].asBool();
    }
    return true;
}

void check_socket_err(boost::system::error_code err)
{
    if (!err) {
        return;
    }
    // The match is on the number without its category, so asio's eof and a missing socket file
    // both end as Disconnect.
    switch (err.value()) {
    case 2:   // end of stream, also ENOENT
    case 32:  // EPIPE
    case 100: // ENETDOWN
    case 101: // ENETUNREACH
    case 102: // ENETRESET
    case 103: // ECONNABORTED
    case 104: // ECONNRESET
        ORVIK_THROW(orvik::exception::Disconnect, "disconnect. err[%s]", err.message().c_str());
    case 111: // ECONNREFUSED
        ORVIK_THROW(orvik::exception::DedupEngine::FailedConnect, "failed to connect. err[%s]", err.message().c_str());
    default:
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "failed to access socket. err[%d], msg:[%s]",
                    err.value(), err.message().c_str());
    }
}

void check_error_during_parsing_cmd(const boost::system::error_code& error)
{
    if (!error) {
        return;
    }
    // A shorter list than in check_socket_err: a reset connection (104) ends as DedupException
    // here.
    if (error.value() == 2 || error.value() == 32) {
        ORVIK_THROW(orvik::exception::Disconnect, "error: [%s]", error.message().c_str());
    }
    if (error == boost::system::errc::bad_message) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "error: [%s]", error.message().c_str());
    }
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "error: [%s]", error.message().c_str());
}

Json::Value toResponseJsonErr(std::exception_ptr error)
{
    // rethrow_exception must not be given a null pointer.
    if (!error) {
        return Json::Value("");
    }
    try {
        std::rethrow_exception(error);
    } catch (const orvik::exception::Exception& e) {
        return e.toJson();
    } catch (...) {
        // Exceptions of other types get a generic record; their own text is not passed on.
        return orvik::exception::Exception("").toJson();
    }
}

std::string toResponseErr(std::exception_ptr error)
{
    return orvik::fmt::to_string(toResponseJsonErr(error));
}

} // namespace DedupAgent::Worker

namespace DedupAgent::Backup {

namespace {

void raiseErr(const std::string& err)
{
    if (err.empty()) {
        return;
    }
    Json::Value record;
    try {
        record = orvik::fmt::to_json(err);
    } catch (const std::exception&) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "parse err json faield [%s]", err.c_str());
    }
    // A record that is null, {} or [] raises nothing.
    if (!record.empty()) {
        orvik::exception::DedupEngine::throwDedupFromJson(record);
    }
}

} // namespace

void check_err_after_response(const std::string& respErr, const std::string& notifyErr)
{
    ORVIK_LOG_DEBUG("check notify err");
    // If both texts hold an error, this one is thrown and the response error is not looked at.
    raiseErr(notifyErr);
    ORVIK_LOG_DEBUG("check response err");
    raiseErr(respErr);
}

} // namespace DedupAgent::Backup
