#include "zelmdedup-agent/util/agent_logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "orvik/env_settings.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/util/log_exception.h"

namespace DedupAgent {

namespace {

constexpr const char* EngineLogFile = "dedup-engine.log";
constexpr const char* EngineLevelFile = "dedup-engine.debug";
constexpr int RotateCount = 50;

std::string kindName(std::optional<orvik::AgentRepoType> kind)
{
    if (!kind) {
        return "unknown";
    }
    using RepoType = orvik::RepoTypeUtility::RepoType;
    std::string name = orvik::RepoTypeUtility::_RepoTypeToStrMap.at(static_cast<RepoType>(*kind));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

} // namespace

std::string get_log_tag(const std::string& prefix, std::optional<orvik::AgentRepoType> kind)
{
    return prefix + kindName(kind) + "_agent::";
}

std::string getLogTag(std::optional<orvik::AgentRepoType> kind)
{
    return get_log_tag(LogTag, kind);
}

std::string getCbtLogTag(std::optional<orvik::AgentRepoType> kind)
{
    return get_log_tag(CbtLogTag, kind);
}

orvik::Path getLogDirPath(std::optional<orvik::AgentRepoType> /*kind*/)
{
    return orvik::getLogDirPath();
}

void InitLogger(std::optional<orvik::AgentRepoType> kind)
{
    try {
        orvik::Path levelFile = orvik::Path::exePath().dirname();
        levelFile.join(EngineLevelFile);
        orvik::Path logFile = getLogDirPath(kind);
        logFile.join(EngineLogFile);
        if (Logger::Initialize(Logger::FILE_LOGGER, logFile.str(), levelFile.str(), getLogTag(kind), RotateCount,
                               Logger::ThreadSafe, Logger::DEFAULT_FLAG) < 0) {
            ORVIK_THROW(orvik::exception::Exception, "failed to PRN_LOGGER::Initialize");
        }
    } catch (const orvik::exception::Exception& e) {
        logException(e, "util");
    } catch (...) {
        ORVIK_LOG_ERROR("failed to PRN_LOGGER::Initialize");
    }
}

} // namespace DedupAgent
