#include "transfer_agent/transfer_agent_zelm_cloud.h"

#include <strings.h>
#include <time.h>

#include <stdexcept>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/plain_name.h"
#include "orvik/utility"
#include "transfer_agent/transfer_retry_decorator.h"
#include "util/transfer_util.h"

namespace orvik {

// The base checks the account and sets libcurl up before the first service call.
TransferAgentZelmCloud::TransferAgentZelmCloud(const AuthInfo& auth, const DedupResourceContext& context)
    : TransferAgent(context), _auth(auth)
{
    _swiftInfo = getSwiftInfo(auth, context);
    _pSwift = std::make_unique<RestClient::Connection>(_swiftInfo.url);
    _lastAttemptReauthTime = std::chrono::system_clock::now();
}

TransferAgentZelmCloud::TransferAgentZelmCloud(const AuthInfo& auth, const DedupResourceContext& context,
                                               const SwiftInfo& swift)
    : TransferAgent(context), _auth(auth), _swiftInfo(swift)
{
    _pSwift = std::make_unique<RestClient::Connection>(_swiftInfo.url);
    _lastAttemptReauthTime = std::chrono::system_clock::now();
}

TransferAgentZelmCloud::~TransferAgentZelmCloud() = default;

void TransferAgentZelmCloud::setReauthInterval(int64_t seconds)
{
    if (seconds < 0) {
        ORVIK_THROW(exception::InvalidArgument, "negative reauth interval [%ld]", static_cast<long>(seconds));
    }
    _reauthInterval = std::chrono::seconds(seconds);
}

void TransferAgentZelmCloud::setListPageLimit(size_t entries)
{
    if (entries == 0) {
        ORVIK_THROW(exception::InvalidArgument, "list page limit is 0");
    }
    _listPageLimit = entries;
}

void TransferAgentZelmCloud::setListEntryLimit(size_t entries)
{
    if (entries == 0) {
        ORVIK_THROW(exception::InvalidArgument, "list entry limit is 0");
    }
    _listEntryLimit = entries;
}

void TransferAgentZelmCloud::setSwiftInfo(const SwiftInfo& swift)
{
    _swiftInfo = swift;
}

RestClient::HeaderFields TransferAgentZelmCloud::_getDefaultHeader() const
{
    return {{"X-Auth-Token", _swiftInfo.token}};
}

std::string TransferAgentZelmCloud::_getSwiftUri(const Path& remote) const
{
    // The request carries the account's token: an object name must not climb out of the container.
    const std::string name = fmt::ltrim(remote.str(), "/");
    if (!name.empty() && !detail::isPlainRelativePath(name)) {
        ORVIK_THROW(exception::InvalidArgument, "object name [%s] has an empty, \".\" or \"..\" component",
                    remote.c_str());
    }
    Path object(_swiftInfo.container);
    object.join(name);
    return "/" + object.posix_str();
}

bool TransferAgentZelmCloud::_checkReauth(RestClient::Request& request, const RestClient::Response& response)
{
    const auto now = std::chrono::system_clock::now();
    if (now - _lastAttemptReauthTime < _reauthInterval) {
        return false;
    }
    if (response.code != 401 && response.code != 502) {
        return false;
    }
    _swiftInfo = getSwiftInfo(_auth, _context);
    request.headers["X-Auth-Token"] = _swiftInfo.token;
    _lastAttemptReauthTime = now;
    return true;
}

void TransferAgentZelmCloud::_retryDecorator(const std::function<void()>& execFunc, RestClient::Request& request,
                                             RestClient::Response& response)
{
    transferRetryDecorator(
        [&](int) {
            execFunc();
            if (_checkReauth(request, response)) {
                execFunc();
            }
            checkTransferResponse(_pSwift->GetInfo(), response);
        },
        RetryPolicy::GetTransferRetryPolicy(exponential_retry_seconds));
}

void TransferAgentZelmCloud::copyFile(const Path&, const Path&, const std::optional<Metadata>&)
{
    ORVIK_THROW(exception::Exception, "unimplemented_error");
}

void TransferAgentZelmCloud::removeDir(const Path&)
{
    ORVIK_THROW(exception::Exception, "Not implemented");
}

int64_t convert_GMT_time_str(const std::string& text)
{
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S %Z", &parts);
    if (end == nullptr) {
        ORVIK_THROW(exception::InvalidArgument, "not an HTTP date [%s]", text.c_str());
    }
    return static_cast<int64_t>(::timegm(&parts));
}

const std::string& responseHeader(const RestClient::Response& response, const std::string& name)
{
    for (const auto& [key, value] : response.headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    throw std::out_of_range("map::at");
}

FileInfo get_finfo_from_response(const Path& remote, const RestClient::Response& response)
{
    FileInfo info(remote);
    info.setRegType();
    info.setSize(static_cast<int64_t>(std::stoull(responseHeader(response, "Content-Length"))));
    info.setMtime(static_cast<time_t>(convert_GMT_time_str(responseHeader(response, "Last-Modified"))));
    info.setETag(responseHeader(response, "Etag"));
    return info;
}

} // namespace orvik
