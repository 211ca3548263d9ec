#include "fake_oracle_session.h"

#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <cstdio>

#include <unistd.h>

namespace palisor::testing {
namespace {

using oracleclient::OracleError;

const char* const kShutdown = "SHUTDOWN";

[[noreturn]] void throwNotAvailable()
{
    throw OracleError(1034, "ORA-01034: ORACLE not available");
}

bool isIdle(const Json::Value& state)
{
    return state["status"].asString() == kShutdown;
}

} // namespace

FakeOracleSession::FakeOracleSession(FakeInstanceState state, std::string mode)
    : _state(std::move(state)), _mode(std::move(mode))
{}

oracleclient::Rows FakeOracleSession::execute(const std::string& text, const std::vector<oracleclient::Field>&)
{
    {
        std::lock_guard lock(_mutex);
        _lastQuery = text;
    }
    Json::Value failure;
    bool hold = false;
    _state.update([&](Json::Value& state) {
        if (isIdle(state)) {
            throwNotAvailable();
        }
        const Json::UInt64 number = state["statements_executed"].asUInt64() + 1;
        state["statements_executed"] = number;
        if (state["fail_statement"]["number"].asUInt64() == number) {
            failure = state["fail_statement"];
        }
        hold = state["hold_statements"].asBool();
    });
    if (!failure.isNull()) {
        const int ora = failure["ora"].asInt();
        char text[64];
        std::snprintf(text, sizeof text, "ORA-%05d: fake failure", ora);
        throw OracleError(ora, text);
    }
    if (hold) {
        holdUntilBroken();
    }
    throw OracleError(900, "ORA-00900: invalid SQL statement");
}

void FakeOracleSession::holdUntilBroken()
{
    std::unique_lock lock(_mutex);
    _running = true;
    _broken = false;
    _brokenChanged.wait(lock, [this] { return _broken; });
    _running = false;
    throw OracleError(1013, "ORA-01013: user requested cancel of current operation");
}

void FakeOracleSession::breakCall()
{
    std::lock_guard lock(_mutex);
    if (_running) {
        _broken = true;
        _brokenChanged.notify_all();
    }
}

void FakeOracleSession::startup(unsigned int, const std::string& pfilePath)
{
    if (!pfilePath.empty() && ::access(pfilePath.c_str(), R_OK) != 0) {
        throw OracleError(1078, "ORA-01078: failure in processing system parameters");
    }
    _state.update([&](Json::Value& state) {
        if (!isIdle(state)) {
            throw OracleError(1081, "ORA-01081: cannot start already-running ORACLE - shut it down first");
        }
        state["status"] = "STARTED";
        state["startup_pfile"] = pfilePath;
    });
}

void FakeOracleSession::shutdown(unsigned int mode)
{
    _state.update([&](Json::Value& state) {
        if (isIdle(state)) {
            throwNotAvailable();
        }
        // An orderly shut-down only ends with its final step.
        if (mode == oracleoci::kShutdownAbort || mode == oracleoci::kShutdownFinal) {
            state["status"] = kShutdown;
        }
        state["last_shutdown_mode"] = mode;
    });
}

std::string FakeOracleSession::lastQuery() const
{
    std::lock_guard lock(_mutex);
    return _lastQuery;
}

} // namespace palisor::testing
