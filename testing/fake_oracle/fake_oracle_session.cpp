/*
 * Plays an Oracle session on top of the shared state file: it counts and records statements,
 * injects the failures and waits the state asks for, and otherwise hands the text to the fake
 * statement runner. A statement takes two separate updates of the state, with any waiting between
 * them, so the file is not locked while it hangs. The mutex guards the last query and the two
 * break flags, which lets another thread call breakCall() or lastQuery() during a wait.
 */
#include "fake_oracle_session.h"

#include "fake_statements.h"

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

// Only this one status counts as idle; "STARTED", as startup() leaves it, already accepts
// statements.
bool isIdle(const Json::Value& state)
{
    return state["status"].asString() == kShutdown;
}

} // namespace

FakeOracleSession::FakeOracleSession(FakeInstanceState state, std::string mode)
    : _state(std::move(state)), _mode(std::move(mode))
{}

oracleclient::Rows FakeOracleSession::execute(const std::string& text, const std::vector<oracleclient::Field>& binds)
{
    {
        std::lock_guard lock(_mutex);
        _lastQuery = text;
    }
    Json::Value failure;
    bool hold = false;
    Json::UInt64 sleepMs = 0;
    _state.update([&](Json::Value& state) {
        if (isIdle(state)) {
            // Thrown inside the update, so a statement refused on an idle instance is neither
            // counted nor recorded.
            throwNotAvailable();
        }
        // Numbers start at 1: after 4 statements this is number 5. A missing "fail_statement"
        // number reads as 0 and so never matches.
        const Json::UInt64 number = state["statements_executed"].asUInt64() + 1;
        state["statements_executed"] = number;
        state["executed"].append(text);
        if (state["fail_statement"]["number"].asUInt64() == number) {
            failure = state["fail_statement"];
        }
        // The first statement that holds the text fails, once.
        const Json::Value& matching = state["fail_matching"];
        if (matching.isObject() && text.find(matching["text"].asString()) != std::string::npos) {
            // Copied before the member is removed, since `matching` refers into it. It replaces a
            // failure chosen by number.
            failure = matching;
            state.removeMember("fail_matching");
        }
        hold = state["hold_statements"].asBool();
        sleepMs = state["sleep_ms"].asUInt64();
    });
    // Raised after the update, so the failed statement stays counted and recorded.
    if (!failure.isNull()) {
        const int ora = failure["ora"].asInt();
        char message[64];
        // Padded to five digits: 942 gives "ORA-00942: fake failure".
        std::snprintf(message, sizeof message, "ORA-%05d: fake failure", ora);
        throw OracleError(ora, message);
    }
    if (hold) {
        // Without a limit this ends only by a break, which throws, so a held statement never gets
        // to run.
        holdUntilBroken(std::nullopt);
    }
    if (text == kFakeSleepStatement) {
        holdUntilBroken(std::chrono::milliseconds(sleepMs));
        return {};
    }
    oracleclient::Rows rows;
    Json::Value answer;
    _state.update([&](Json::Value& state) {
        rows = runFakeStatement(state, text, binds);
        // The runner reports an error through the state. It is taken out so that it is not stored,
        // and thrown only after the update, which keeps the statement's other changes.
        answer = state[kAnswerError];
        state.removeMember(kAnswerError);
    });
    if (answer.isObject()) {
        throw OracleError(answer["ora"].asInt(), answer["text"].asString());
    }
    return rows;
}

void FakeOracleSession::holdUntilBroken(std::optional<std::chrono::milliseconds> limit)
{
    std::unique_lock lock(_mutex);
    _running = true;
    // Cleared at the start, so a break meant for an earlier call cannot cancel this one.
    _broken = false;
    const auto broken = [this] { return _broken; };
    if (limit) {
        _brokenChanged.wait_for(lock, *limit, broken);
    } else {
        _brokenChanged.wait(lock, broken);
    }
    _running = false;
    // Running into the limit is a normal end; only a break raises an error.
    if (_broken) {
        throw OracleError(1013, "ORA-01013: user requested cancel of current operation");
    }
}

void FakeOracleSession::breakCall()
{
    std::lock_guard lock(_mutex);
    // A break while nothing waits is dropped.
    if (_running) {
        _broken = true;
        _brokenChanged.notify_all();
    }
}

void FakeOracleSession::startup(unsigned int flags, const std::string& pfilePath)
{
    // Checked before the instance's status, so an unreadable file is reported even when the
    // instance already runs. An empty path skips the check.
    if (!pfilePath.empty() && ::access(pfilePath.c_str(), R_OK) != 0) {
        throw OracleError(1078, "ORA-01078: failure in processing system parameters");
    }
    _state.update([&](Json::Value& state) {
        if (!isIdle(state)) {
            throw OracleError(1081, "ORA-01081: cannot start already-running ORACLE - shut it down first");
        }
        state["status"] = "STARTED";
        state["restricted"] = false;
        state["startup_pfile"] = pfilePath;
        state["executed"].append("OCI STARTUP " + std::to_string(flags));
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
        state["executed"].append("OCI SHUTDOWN " + std::to_string(mode));
    });
}

std::string FakeOracleSession::lastQuery() const
{
    std::lock_guard lock(_mutex);
    return _lastQuery;
}

} // namespace palisor::testing
