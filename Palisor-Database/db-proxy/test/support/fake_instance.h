#pragma once

#include <palisor/testing/environment.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/temp_dir.h>

#include <json/value.h>

#include <string>

// A fake instance "ORCL" in a scratch ORACLE_HOME, in the given status, with the fake client installed.
class FakeInstance {
public:
    explicit FakeInstance(const std::string& status);

    const palisor::testing::FakeInstanceState& state() const { return _state; }
    Json::Value read() const { return _state.read(); }
    std::string pfile() const { return _home / "init.ora"; }

private:
    palisor::testing::TempDir _home;
    palisor::testing::ScopedEnv _oracleHome;
    palisor::testing::ScopedEnv _oracleSid;
    palisor::testing::FakeInstanceState _state;
    palisor::testing::ScopedFakeOracleClient _client;
};
