#include "transfer_agent/transfer_retry_check.h"

#include <string>
#include <typeinfo>
#include <vector>

#include "orvik/exception/server/exception"

namespace orvik {
namespace {

// The failures that no retry can mend, by exact class name (subclasses do not match).
const std::vector<std::string>& finalClasses()
{
    using namespace orvik::exception;
    static const std::vector<std::string> names = {
        server::InvalidRequest::_ExceptionName,
        server::JobNotExist::_ExceptionName,
        server::ConnectionLost::_ExceptionName,
        server::KeyPairNotFound::_ExceptionName,
        server::DatabaseRecordNotFound::_ExceptionName,
        server::APIVersionNotSupport::_ExceptionName,
        server::AgentCapabilitiesNotSupported::_ExceptionName,
        server::ServerCapabilitiesNotSupported::_ExceptionName,
        server::NeedResume::_ExceptionName,
        server::CanNotResume::_ExceptionName,
        Cancel::_ExceptionName,
        NoPerm::_ExceptionName,
        NoSpace::_ExceptionName,
        NoQuota::_ExceptionName,
        NotFound::_ExceptionName,
        SqlNoRec::_ExceptionName,
        SqlDuplicate::_ExceptionName,
        SqlNoTable::_ExceptionName,
        InvalidArgument::_ExceptionName,
        CreateStreamTwice::_ExceptionName,
        FileExist::_ExceptionName,
        FileNotExist::_ExceptionName,
        QuotaExceeded::_ExceptionName,
        InvalidRequest::_ExceptionName,
        AccountSuspended::_ExceptionName,
    };
    return names;
}

constexpr uint64_t MaxUnauthorizedOrCorrupt = 3;
constexpr uint64_t MaxTimeSkew = 10;
constexpr uint64_t MaxServerInternal = 19;

bool isFinal(const exception::Exception& e, uint64_t count)
{
    using namespace orvik::exception;
    const std::string name = e.getExceptionName();
    for (const auto& finalName : finalClasses()) {
        if (name == finalName) {
            return true;
        }
    }
    if (name == Unauthorized::_ExceptionName || name == DataCorrupt::_ExceptionName) {
        return count > MaxUnauthorizedOrCorrupt;
    }
    if (name == TimeSkewError::_ExceptionName) {
        return count > MaxTimeSkew;
    }
    return count > MaxServerInternal && (name == ServerInternalError::_ExceptionName || e.getNetworkCode() == 500);
}

} // namespace

uint64_t getExceptionRetryTimes(const RetryTimesMap& retryTimesMap, const exception::Exception& e)
{
    const auto found = retryTimesMap.find(std::type_index(typeid(e)));
    return found == retryTimesMap.end() ? 0 : found->second;
}

void updateExceptionRetryTimes(RetryTimesMap& retryTimesMap, const exception::Exception& e)
{
    ++retryTimesMap[std::type_index(typeid(e))];
}

void transferRetryCheck(const exception::Exception& e, RetryTimesMap& retryTimesMap)
{
    updateExceptionRetryTimes(retryTimesMap, e);
    if (isFinal(e, getExceptionRetryTimes(retryTimesMap, e))) {
        throw;
    }
}

void vyreServiceRetryCheck(const exception::Exception& e, RetryTimesMap& retryTimesMap)
{
    updateExceptionRetryTimes(retryTimesMap, e);
    if (isFinal(e, getExceptionRetryTimes(retryTimesMap, e)) || e.getNetworkCode() == 404) {
        throw;
    }
}

} // namespace orvik
