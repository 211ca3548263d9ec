#pragma once

#include <palisor/testing/environment.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/temp_dir.h>

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

// The sample instance "ORCL" in a scratch ORACLE_HOME, in the given status, with the fake client installed; its data
// files and archived logs live in dataDir().
class FakeInstance {
public:
    explicit FakeInstance(const std::string& status);

    const palisor::testing::FakeInstanceState& state() const { return _state; }
    Json::Value read() const { return _state.read(); }
    std::string pfile() const { return _home / "init.ora"; }
    std::string home() const { return _home.path(); }
    std::string dataDir() const { return _home / "oradata"; }
    void update(const std::function<void(Json::Value&)>& change) const { _state.update(change); }
    // The statements and OCI calls the instance has run, oldest first.
    std::vector<std::string> executed() const;

private:
    palisor::testing::TempDir _home;
    palisor::testing::ScopedEnv _oracleHome;
    palisor::testing::ScopedEnv _oracleSid;
    palisor::testing::FakeInstanceState _state;
    palisor::testing::ScopedFakeOracleClient _client;
};
