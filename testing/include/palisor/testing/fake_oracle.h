// The state of the fake Oracle instance, shared with the fake Oracle tools.
#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

namespace palisor::testing {

// The state of the fake instance that ORACLE_HOME and ORACLE_SID select:
// $ORACLE_HOME/fake-instance/<SID>.json, shared with the fake Oracle tools.
class FakeInstanceState {
public:
    // From the process environment.
    FakeInstanceState();
    FakeInstanceState(std::string oracleHome, std::string sid);

    const std::string& oracleHome() const { return _oracleHome; }
    const std::string& sid() const { return _sid; }
    const std::string& path() const { return _path; }
    Json::Value read() const;
    // Changes the state under the instance's lock and replaces the file atomically.
    void update(const std::function<void(Json::Value&)>& change) const;

private:
    std::string _oracleHome;
    std::string _sid;
    std::string _path;
};

// A redo log group of the instance state: 50 MiB, one member.
Json::Value fakeRedoGroup(Json::UInt64 number, const std::string& status, const std::string& member);

// The state of a primary single-instance 19c database "ORCL" in ARCHIVELOG mode, not a container database, with
// its files and archived logs under `dataDir`; logons for the calling process's user (OS) and system/manager.
Json::Value sampleInstanceState(const std::string& status, const std::string& dataDir);

// The content of a fake SYS password file for `password`: a hash of it on one line, never the password itself.
std::string fakePasswordFile(const std::string& password);
// Whether the instance's password file ($ORACLE_HOME/dbs/orapw<SID>) admits SYS with `password`.
bool sysPasswordAdmits(const FakeInstanceState& instance, const std::string& password);

// Places the fake tools (rman, sqlplus, orapwd, nid, srvctl, renamedg) in the home's "bin" as links to `toolProgram`,
// the built palisor-fake-oracle-tool; they work on the states of that home.
void installFakeOracleTools(const std::string& oracleHome, const std::string& toolProgram);

// Places the fake ASM library tool at /usr/sbin/oracleasm, a link to `toolProgram`: only inside a test's private
// overlay of /usr/sbin.
void installFakeOracleasm(const std::string& toolProgram);

// Places the fake Oracle client in the home as its client backend module: a link at the module's place to `module`,
// the built palisor-fake-oracle-backend, which the trusted-path rule of loaded code admits where root owns it.
void installFakeOracleClient(const std::string& oracleHome, const std::string& module);

// A recording rman (a shell script) in the home's "bin" in place of the fake one: every run writes the identity it
// runs with ("uid gid groups", as id prints them) to "recorded/identity" of the home, appends every line it reads to
// "recorded/input", echoes each after RMAN's prompt and ends at a line that ends with "Exit".
class RecordingRman {
public:
    explicit RecordingRman(const std::string& oracleHome);

    bool ran() const;
    std::string identity() const;
    std::string input() const;

private:
    std::string _recorded;
};

// Stand-in for the Oracle client, talking to the fake instance instead of a server.
class FakeOracleClient : public oracleclient::OracleClient {
public:
    std::unique_ptr<oracleclient::OracleSession> open(const ipc::AuthInfo& auth, const std::string& mode) override;
};

// While alive, the process's Oracle client is the fake one.
class ScopedFakeOracleClient {
public:
    ScopedFakeOracleClient();
    ~ScopedFakeOracleClient();
    ScopedFakeOracleClient(const ScopedFakeOracleClient&) = delete;
    ScopedFakeOracleClient& operator=(const ScopedFakeOracleClient&) = delete;
};

} // namespace palisor::testing
