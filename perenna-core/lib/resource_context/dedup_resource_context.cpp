#include "orvik/resource_context/dedup_resource_context.h"

#include <tuple>

#include "orvik/fmt/text.h"
#include "orvik/util/sprintf.h"

namespace orvik {

namespace {

constexpr const char* OperationalAccountId = "operational";

bool isAllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

DedupResourceContext::DedupResourceContext(const std::string& accountId,
                                           const std::optional<uint64_t>& serverRepositoryId)
    : _accountId(accountId), _serverRepositoryId(serverRepositoryId)
{}

DedupResourceContext DedupResourceContext::GetOperationalContext()
{
    return DedupResourceContext(OperationalAccountId, std::nullopt);
}

bool DedupResourceContext::IsOperational(const DedupResourceContext& context)
{
    return context == GetOperationalContext();
}

bool DedupResourceContext::operator<(const DedupResourceContext& other) const
{
    return std::tie(_accountId, _serverRepositoryId) < std::tie(other._accountId, other._serverRepositoryId);
}

std::string DedupResourceContext::getShortString() const
{
    if (!_serverRepositoryId) {
        return _accountId;
    }
    return util::sprintf("%s-%lu", _accountId.c_str(), *_serverRepositoryId);
}

// The repository id follows the last dash when only digits follow it; any other text is an account
// id on its own. So an account id that holds dashes round trips.
DedupResourceContext DedupResourceContext::FromShortString(const std::string& contextStr)
{
    const auto dash = contextStr.rfind('-');
    if (dash == std::string::npos || !isAllDigits(contextStr.substr(dash + 1))) {
        return DedupResourceContext(contextStr, std::nullopt);
    }
    return DedupResourceContext(contextStr.substr(0, dash), fmt::to_uint64(contextStr.substr(dash + 1)));
}

Path DedupResourceContext::getPath() const
{
    Path path(_accountId);
    if (_serverRepositoryId) {
        path.join(std::to_string(*_serverRepositoryId));
    }
    return path;
}

std::string DedupResourceContext::getDebugString() const
{
    std::string text = util::sprintf("accountId[%s]", _accountId.c_str());
    if (_serverRepositoryId) {
        text += util::sprintf(", serverRepoId[%lu]", *_serverRepositoryId);
    }
    return text;
}

} // namespace orvik
