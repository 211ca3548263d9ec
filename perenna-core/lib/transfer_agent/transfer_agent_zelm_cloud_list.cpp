// Listing and stat of the cloud object-storage agent.
#include <time.h>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "transfer_agent/transfer_agent_zelm_cloud.h"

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

// A listed name must lie under the prefix asked for and may not climb out of it.
void checkListedName(const std::string& name, const std::string& prefix)
{
    if (name.rfind(prefix, 0) != 0) {
        ORVIK_THROW(exception::DataCorrupt, "listing of prefix [%s] holds entry [%s] outside it", prefix.c_str(),
                    name.c_str());
    }
    // Below a directory prefix the rest is a relative name.
    const bool directoryPrefix = prefix.empty() || prefix.back() == '/';
    const bool rootedRest = directoryPrefix && name.size() > prefix.size() && name[prefix.size()] == '/';
    const bool climbs = ("/" + name + "/").find("/../") != std::string::npos;
    if (name.empty() || name.front() == '/' || rootedRest || climbs) {
        ORVIK_THROW(exception::DataCorrupt, "listing of prefix [%s] holds entry [%s] with a leading / or a ..",
                    prefix.c_str(), name.c_str());
    }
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
// a single answer would silently cut large repositories. A page must end after the marker it was
// asked for, and the whole listing stays within the entry limit, or the store is taken as broken.
std::list<FileInfo> TransferAgentZelmCloud::_list(RestClient::Request& request)
{
    request.queries.emplace("limit", std::to_string(_listPageLimit));
    const auto prefixQuery = request.queries.find("prefix");
    const std::string prefix = prefixQuery == request.queries.end() ? "" : prefixQuery->second;
    std::list<FileInfo> records;
    std::string marker;
    for (;;) {
        RestClient::Response response;
        _retryDecorator([&] { response = _pSwift->get(request); }, request, response);
        const Json::Value entries = fmt::to_json(response.body);
        if (!entries.isArray()) {
            return records;
        }
        std::string lastKey;
        for (const auto& entry : entries) {
            if (records.size() >= _listEntryLimit) {
                ORVIK_THROW(exception::DataCorrupt, "listing of prefix [%s] goes beyond the limit of [%zu] entries",
                            prefix.c_str(), _listEntryLimit);
            }
            if (fmt::is_member(entry, "name")) {
                lastKey = fmt::as_string(entry, "name");
                checkListedName(lastKey, prefix);
                FileInfo record{Path(lastKey)};
                record.setRegType();
                record.setSize(static_cast<int64_t>(fmt::as_uint64(entry, "bytes")));
                record.setMtime(listingTime(fmt::as_string(entry, "last_modified")));
                records.push_back(record);
            } else if (fmt::is_member(entry, "subdir")) {
                lastKey = fmt::as_string(entry, "subdir");
                checkListedName(lastKey, prefix);
                FileInfo record(Path(fmt::rtrim(lastKey, "/")));
                record.setDirType();
                records.push_back(record);
            }
        }
        if (entries.size() < _listPageLimit || lastKey.empty()) {
            return records;
        }
        if (lastKey <= marker) {
            ORVIK_THROW(exception::DataCorrupt,
                        "listing of prefix [%s] does not advance: page after [%s] ends with [%s]", prefix.c_str(),
                        marker.c_str(), lastKey.c_str());
        }
        marker = lastKey;
        request.queries.erase("marker");
        request.queries.emplace("marker", marker);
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
