// Turns the outcome of one REST exchange into a normal return or a typed error of the error model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/transfer_agent/restclient/connection.h"

namespace orvik {

namespace exception::detail {

// The class of the status (body: the answer's text), message "<first>, http status=[code/body]".
[[noreturn]] void throwHttpStatus(int httpCode, const std::string& body, const std::string& first);
// The class of the libcurl code, message "<first>, curl=[code/text]".
[[noreturn]] void throwCurlCode(int curlCode, const std::string& curlMsg, const std::string& first);

} // namespace exception::detail

namespace exception {

// Returns for 200..299, otherwise throws the class of the status with network code = the status.
template <typename... Args>
void throwHttpResponseError(int httpCode, const std::string& msg, const char* fmt, Args&&... args)
{
    if (httpCode >= 200 && httpCode <= 299) {
        return;
    }
    detail::throwHttpStatus(httpCode, msg, whatMessage(fmt, std::forward<Args>(args)...));
}

// Returns for 0, otherwise throws the class of the libcurl code with network code = the code.
template <typename... Args>
void throwCurlError(int curlCode, const std::string& curlMsg, const char* fmt, Args&&... args)
{
    if (curlCode == 0) {
        return;
    }
    detail::throwCurlCode(curlCode, curlMsg, whatMessage(fmt, std::forward<Args>(args)...));
}

} // namespace exception

// Returns for a completed exchange with a 2xx status; otherwise throws: the transport failure's
// class, the class a JSON error answer names, or the class of the status.
void checkTransferResponse(const RestClient::Connection::Info& info, const RestClient::Response& response);

// Uploads are single requests: InvalidArgument when the buffer is larger than maxBufferSize.
void checkBufferSize(const std::string& buffer, size_t maxBufferSize);
// The entry itself (a link is not followed) must exist, not be a directory and, with a limit, not be
// larger than it: errno error, FileNotExist "is folder" or InvalidArgument.
void checkLocalFile(const Path& localPath, const std::optional<uint64_t>& checkFileSize);
// True with forceVerify, and for bucket files (".buk").
bool isSendFileChecksumNeeded(const Path& localFile, bool forceVerify);

} // namespace orvik
