#include <db-proxy/oracle/oracle-client.h>

#include "oracle/unavailable-oracle-client.h"

#include <mutex>

namespace oracleclient {
namespace {

// Guards the installed client.
std::mutex installedMutex;
std::shared_ptr<OracleClient> installed;

std::shared_ptr<OracleClient> builtInClient()
{
    static const auto client = std::make_shared<UnavailableOracleClient>();
    return client;
}

} // namespace

std::shared_ptr<OracleClient> oracleClient()
{
    std::lock_guard lock(installedMutex);
    return installed ? installed : builtInClient();
}

void installOracleClient(std::shared_ptr<OracleClient> client)
{
    std::lock_guard lock(installedMutex);
    installed = std::move(client);
}

} // namespace oracleclient
