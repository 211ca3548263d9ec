// The host of the service's Oracle tests: a private /tmp and /etc, the proxy beside the running test program (the
// service finds it next to its own executable), an empty library link directory, and fake Oracle homes.
#pragma once

#include <oracle.pb.h>

#include <palisor-database/oracle-server.h>
#include <palisor/testing/backed_up_oracle.h>
#include <palisor/testing/temp_dir.h>

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

namespace oracle_service_test {

// <directory of the running program>/ora-bridge, and the "lib" directory beside that directory.
std::string serviceDirectory();
std::string linkDirectory();

// Runs `body` with tmpfs over /tmp, the service directory, the link directory and each of `volumes` (below /tmp), an
// overlay over /etc and ora-bridge in the service directory. Skips when not root.
void onOracleServiceHost(const std::function<void()>& body, const std::vector<std::string>& volumes = {});

// A root-owned Oracle home under /tmp with the fake tools, the fake client module, the client library files of its
// release and one fake instance per SID.
class FakeOracleHome {
public:
    // `version` is the release the instances report and sqlplus prints, as "19.0.0.0.0".
    explicit FakeOracleHome(const std::string& name, const std::string& version = "19.0.0.0.0");

    const std::string& path() const { return _path; }
    // Adds the sample instance `sid` (an open primary database), changed by `change`.
    void addInstance(const std::string& sid, const std::function<void(Json::Value&)>& change = nullptr) const;
    Json::Value state(const std::string& sid) const;
    oracle::OraTab oratab(const std::string& sid) const;

private:
    std::string _path;
    std::string _version;
};

// Lines "<sid>:<home>:N" into /etc/oratab, an inventory that names every home (with CRS="true" for `crsHomes`) and
// /etc/oraInst.loc pointing at it.
void writeOracleInventory(const std::vector<std::pair<std::string, std::string>>& sidsAndHomes,
                          const std::vector<std::string>& crsHomes = {});

// The host's database ORCL (Oracle home "db19") with SYS's own password file admitting kHostPassword, and the
// backed-up ORCL to restore over it. Build it inside onOracleServiceHost.
struct RestoreHost {
    static constexpr const char* kHostPassword = "Host-Own-Secret";

    RestoreHost();

    std::string hostPasswordFile() const { return home.path() + "/dbs/orapwORCL"; }
    Json::Value request() const;
    // The Oracle server client as SYS with kHostPassword, logging below /tmp.
    static ZELMKSTB::OracleServer sysServer();

    FakeOracleHome home;
    palisor::testing::TempDir scratch;
    palisor::testing::BackedUpOracle backedUp;
};

// The processes, reaped or not, whose parent is this process and whose program is ora-bridge.
std::vector<int> runningProxies();

} // namespace oracle_service_test
