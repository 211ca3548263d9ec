#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <json/value.h>

#include <string>
#include <vector>

namespace palisor::testing {

// The PL/SQL block the proxy's connection test runs; the instance lets it last "sleep_ms" of the state.
extern const std::string kFakeSleepStatement;

// A statement whose changes stand although it answers with an error leaves the error here in the state:
// {"ora": number, "text": Oracle's text}.
extern const char* const kAnswerError;

// Runs one statement of the proxy's statement table (templates after substitution) against the instance state and
// answers as Oracle would: rows, a change of state and files, or an OracleError (ORA-00900 for any other text).
oracleclient::Rows runFakeStatement(Json::Value& state, const std::string& text,
                                    const std::vector<oracleclient::Field>& binds);

} // namespace palisor::testing
