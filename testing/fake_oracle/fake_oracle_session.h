#pragma once

#include "palisor/testing/fake_oracle.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace palisor::testing {

// One logon to the fake instance. Knobs in the state: "fail_statement" {"number": n, "ora": code} fails the n-th
// statement the instance runs; "hold_statements" keeps each statement running until it is broken; "sleep_ms" is how
// long the sleep block lasts. Every statement and OCI call is appended to "executed".
class FakeOracleSession : public oracleclient::OracleSession {
public:
    FakeOracleSession(FakeInstanceState state, std::string mode);

    oracleclient::Rows execute(const std::string& text, const std::vector<oracleclient::Field>& binds) override;
    void breakCall() override;
    void startup(unsigned int flags, const std::string& pfilePath) override;
    void shutdown(unsigned int mode) override;
    std::string lastQuery() const override;

private:
    // Throws ORA-01013 once broken; returns when the limit passes first.
    void holdUntilBroken(std::optional<std::chrono::milliseconds> limit);

    FakeInstanceState _state;
    std::string _mode;
    mutable std::mutex _mutex;
    std::condition_variable _brokenChanged;
    bool _running = false;
    bool _broken = false;
    std::string _lastQuery;
};

} // namespace palisor::testing
