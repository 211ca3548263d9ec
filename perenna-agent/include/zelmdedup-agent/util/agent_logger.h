// The engine log of a process that uses the agent library, and the tags that name the repository
// kind in every line.
#pragma once

#include <optional>
#include <string>

#include "orvik/path.h"
#include "orvik/repo_type/repo_type.h"

namespace DedupAgent {

inline constexpr const char* LogTag = "orvik_dedup::";
inline constexpr const char* CbtLogTag = "orvik_dedup_cbt::";
// The changed-block log that a stream opens and the trace writers write to.
inline constexpr const char* CbtLoggerName = "CBTLOG";

// `prefix` followed by the kind's lower-case name ("unknown" without a kind) and "_agent::";
// the prefix must hold no '%'.
std::string get_log_tag(const std::string& prefix, std::optional<orvik::AgentRepoType> kind);
std::string getLogTag(std::optional<orvik::AgentRepoType> kind);
std::string getCbtLogTag(std::optional<orvik::AgentRepoType> kind);
// Every kind shares the system's log directory.
orvik::Path getLogDirPath(std::optional<orvik::AgentRepoType> kind);

// Opens "dedup-engine.log" in the log directory as the "DEFAULT" logger, its level file
// "dedup-engine.debug" beside the running executable; a failure is logged, never thrown.
void InitLogger(std::optional<orvik::AgentRepoType> kind);

} // namespace DedupAgent
