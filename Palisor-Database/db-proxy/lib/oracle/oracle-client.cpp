#include <db-proxy/oracle/oracle-client.h>

#include "oracle/oracle-backend-module.h"
#include "oracle/unavailable-oracle-client.h"

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/threads/annotated_mutex.h>

#include <cstdlib>
#include <map>

namespace oracleclient {
namespace {

struct Clients {
    orvik::threads::Mutex mutex;
    std::shared_ptr<OracleClient> installed ORVIK_GUARDED_BY(mutex);
    // The backends loaded so far, by Oracle home.
    std::map<std::string, std::shared_ptr<OracleClient>> loaded ORVIK_GUARDED_BY(mutex);
};

Clients& clients()
{
    static Clients instance;
    return instance;
}

std::shared_ptr<OracleClient> builtInClient()
{
    static const auto client = std::make_shared<UnavailableOracleClient>("Oracle client not built in");
    return client;
}

} // namespace

std::shared_ptr<OracleClient> oracleClient()
{
    Clients& all = clients();
    orvik::threads::MutexLock lock(all.mutex);
    if (all.installed) {
        return all.installed;
    }
    const char* home = std::getenv("ORACLE_HOME");
    if (home == nullptr || *home == '\0') {
        return builtInClient();
    }
    if (const auto found = all.loaded.find(home); found != all.loaded.end()) {
        return found->second;
    }
    try {
        std::shared_ptr<OracleClient> backend = loadOracleBackend(home);
        if (!backend) {
            return builtInClient();
        }
        all.loaded.emplace(home, backend);
        return backend;
    } catch (const agentbackuputils::exception::InternalError& refusal) {
        // Not kept: the home may be mended before the next logon.
        AB_LOG_ERR("default_component", "%s", refusal.what());
        return std::make_shared<UnavailableOracleClient>(refusal.what());
    }
}

void installOracleClient(std::shared_ptr<OracleClient> client)
{
    Clients& all = clients();
    orvik::threads::MutexLock lock(all.mutex);
    all.installed = std::move(client);
}

} // namespace oracleclient
