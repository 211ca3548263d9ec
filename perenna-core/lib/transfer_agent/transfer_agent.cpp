#include "orvik/transfer_agent/transfer_agent.h"

#include <mutex>

#include "orvik/exception/throw.h"
#include "orvik/transfer_agent/restclient/restclient.h"

namespace orvik {

// Guards the one-time initialisation of the REST client.
std::mutex g_transferAgentCtorMutex;
bool g_isRestClientInitialized = false;

TransferAgent::TransferAgent(const DedupResourceContext& context) : _context(context)
{
    if (_context.getAccountId().empty()) {
        ORVIK_THROW(exception::InvalidArgument, "account id is empty");
    }
    std::lock_guard lock(g_transferAgentCtorMutex);
    if (!g_isRestClientInitialized) {
        const int result = RestClient::init();
        if (result != 0) {
            ORVIK_THROW_ERRNO("failed to initialize RestClient with return value [%d].", result);
        }
        g_isRestClientInitialized = true;
    }
}

FileInfo TransferAgent::sendFileWithChecksum(std::string&& data, const Path& remoteRPath, const Metadata& metaData,
                                             const std::shared_ptr<RateLimiter>& rateLimiter)
{
    const std::string& view = data;
    return sendFileWithChecksum(view, remoteRPath, metaData, rateLimiter);
}

void initCurl()
{
    (void)RestClient::init();
}

void cleanUpCurl()
{
    RestClient::disable();
}

} // namespace orvik
