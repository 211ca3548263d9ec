// Exceptions of the worker protocol made out of socket error codes, and the marker that tells a
// stream whether an error is fatal to it.
#pragma once

#include <json/value.h>

#include <boost/system/error_code.hpp>
#include <exception>
#include <string>

#include "orvik/exception/exception"

namespace DedupAgent::Worker {

void setNoneFatal(Json::Value& errParams);
// False only when the error parameters hold "none_fatal_error" as the boolean true.
bool isFatalErr(const orvik::exception::Exception& e);

// Blocking transfers and the client: a closed, reset or unreachable peer is a Disconnect, a
// refused connection FailedConnect, anything else DedupException. Success passes.
void check_socket_err(boost::system::error_code err);
// The worker's read callbacks: only end of stream and a broken pipe are a Disconnect.
void check_error_during_parsing_cmd(const boost::system::error_code& error);

// The error record of the exception; one outside the hierarchy travels as a plain Exception with
// an empty message, no exception as the empty text.
Json::Value toResponseJsonErr(std::exception_ptr error);
// The `err` text of a response: the compact JSON of that record.
std::string toResponseErr(std::exception_ptr error);

} // namespace DedupAgent::Worker

namespace DedupAgent::Backup {

// Raises what a received notify error and then a response's own error describe; empty texts and
// empty JSON values raise nothing.
void check_err_after_response(const std::string& respErr, const std::string& notifyErr);

} // namespace DedupAgent::Backup
