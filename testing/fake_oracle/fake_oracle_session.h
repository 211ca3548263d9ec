#pragma once

#include "palisor/testing/fake_oracle.h"

#include <condition_variable>
#include <mutex>

namespace palisor::testing {

// One logon to the fake instance. Knobs in the state: "fail_statement" {"number": n, "ora": code} fails the n-th
// statement the instance runs; "hold_statements" keeps each statement running until it is broken.
class FakeOracleSession : public oracleclient::OracleSession {
public:
    FakeOracleSession(FakeInstanceState state, std::string mode);

    oracleclient::Rows execute(const std::string& text, const std::vector<oracleclient::Field>& binds) override;
    void breakCall() override;
    void startup(unsigned int flags, const std::string& pfilePath) override;
    void shutdown(unsigned int mode) override;
    std::string lastQuery() const override;

private:
    void holdUntilBroken();

    FakeInstanceState _state;
    std::string _mode;
    mutable std::mutex _mutex;
    std::condition_variable _brokenChanged;
    bool _running = false;
    bool _broken = false;
    std::string _lastQuery;
};

} // namespace palisor::testing
