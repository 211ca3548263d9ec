// Listing and stat of the cloud object-storage agent.
#include <time.h>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/transfer_agent/transfer_agent_zelm_cloud.h"

namespace orvik {
namespace {

// Listing times are UTC, "%Y-%m-%dT%H:%M:%S" with an optional fraction that is ignored.
time_t listingTime(const std::string& text)
{
    std::tm parts{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) == nullptr) {
        ORVIK_THROW(exception::InvalidArgument, "listing time [%s] is not %%Y-%%m-%%dT%%H:%%M:%%S", text.c_str());
    }
    return ::timegm(&parts);
}

} // namespace

RestClient::Request TransferAgentZelmCloud::_getBasicListRequest(const std::string& strippedPrefix) const
{
    RestClient::Request request;
    request.path = _getSwiftUri(Path());
    request.headers = _getDefaultHeader();
    request.queries.emplace("format", "json");
    request.queries.emplace("prefix", strippedPrefix);
    return request;
}

// One request per page, continued after the last entry until the store answers a short page:
// a single answer would silently cut large repositories.
std::list<FileInfo> TransferAgentZelmCloud::_list(RestClient::Request& request)
{
    request.queries.emplace("limit", std::to_string(_listPageLimit));
    std::list<FileInfo> records;
    for (;;) {
        RestClient::Response response;
        _retryDecorator([&] { response = _pSwift->get(request); }, request, response);
        const Json::Value entries = fmt::to_json(response.body);
        if (!entries.isArray()) {
            return records;
        }
        std::string lastKey;
        for (const auto& entry : entries) {
            if (fmt::is_member(entry, "name")) {
                lastKey = fmt::as_string(entry, "name");
                FileInfo record{Path(lastKey)};
                record.setRegType();
                record.setSize(static_cast<int64_t>(fmt::as_uint64(entry, "bytes")));
                record.setMtime(listingTime(fmt::as_string(entry, "last_modified")));
                records.push_back(record);
            } else if (fmt::is_member(entry, "subdir")) {
                lastKey = fmt::as_string(entry, "subdir");
                FileInfo record(Path(fmt::rtrim(lastKey, "/")));
                record.setDirType();
                records.push_back(record);
            }
        }
        if (entries.size() < _listPageLimit || lastKey.empty()) {
            return records;
        }
        request.queries.erase("marker");
        request.queries.emplace("marker", lastKey);
    }
}

std::list<FileInfo> TransferAgentZelmCloud::listDir(const Path& remoteRPath)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    ORVIK_LOG_DEBUG("TransferAgentZelmCloud::listDir [%s]", remoteRPath.c_str());
    std::string prefix = remoteRPath.posix_str();
    if (!prefix.empty() && prefix.back() != '/') {
        prefix += "/";
    }
    prefix = fmt::ltrim(prefix, "/");
    RestClient::Request request = _getBasicListRequest(prefix);
    request.queries.emplace("delimiter", "/");
    std::list<FileInfo> records = _list(request);
    for (auto& record : records) {
        record.setRpath(Path(record.getRpath().str().substr(prefix.size())));
    }
    return records;
}

std::list<FileInfo> TransferAgentZelmCloud::listPrefix(const std::string& prefix)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    const std::string stripped = fmt::ltrim(prefix, "/");
    ORVIK_LOG_DEBUG("TransferAgentZelmCloud::listPrefix [%s]", stripped.c_str());
    RestClient::Request request = _getBasicListRequest(stripped);
    return _list(request);
}

FileInfo TransferAgentZelmCloud::stat(const Path& remoteRPath)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    ORVIK_LOG_DEBUG("stat [%s]", remoteRPath.c_str());
    RestClient::Request request;
    request.path = _getSwiftUri(remoteRPath);
    request.headers = _getDefaultHeader();
    RestClient::Response response;
    _retryDecorator([&] { response = _pSwift->head(request); }, request, response);
    return get_finfo_from_response(remoteRPath, response);
}

} // namespace orvik
