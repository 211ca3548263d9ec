#include <agent-backup-utils/utils/log.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace agentbackuputils {

std::string getLogTrace()
{
    return process::getEnv(logTraceEnv, "");
}

void setLogTrace(const std::string& account, const std::string& trace_id)
{
    process::setEnv(logTraceEnv, account + "," + trace_id);
}

std::string newLine(std::string text)
{
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    return text;
}

std::string toXString(const std::string& text)
{
    return text;
}

void SetHandleFlagInheritFalse(FILE*) {}

namespace process {

std::string getEnv(const std::string& name, const std::string& default_value)
{
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : default_value;
}

bool setEnv(const std::string& name, const std::string& value)
{
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

pid_t getpid()
{
    return ::getpid();
}

unsigned long getThreadID()
{
    return static_cast<unsigned long>(::pthread_self());
}

} // namespace process

} // namespace agentbackuputils
