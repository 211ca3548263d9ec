#include <db-proxy/rman.h>

#include <kst-utils/cmd-runner.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/grpc/log_msg_processor.h>

namespace dbproxy {
namespace {

constexpr int kFirstOutputTimeout = 120;

// Every occurrence of `secret` becomes the core mask of it, so equal secrets stay recognisable in the log.
std::string maskedSecret(std::string text, const std::string& secret)
{
    if (secret.empty()) {
        return text;
    }
    const std::string mask = orvik::Grpc::LogMsgProcessor::MaskValue(secret);
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
        text.replace(at, secret.size(), mask);
    }
    return text;
}

std::string quotedPath(const std::string& path)
{
    if (path.find_first_of("'\n\r") != std::string::npos) {
        throw agentbackuputils::exception::InvalidArgument("path cannot be quoted for RMAN: [%s]", path.c_str());
    }
    return "'" + path + "'";
}

} // namespace

RMAN::RMAN(const ipc::AuthInfo& auth_info) : m_auth_info(auth_info), m_prefix("RUN {\n"), m_suffix("}\n") {}

RMAN& RMAN::add(std::string content)
{
    m_cmd += content;
    return *this;
}

void RMAN::runScript()
{
    run(m_cmd, m_prefix + m_cmd + m_suffix);
}

void RMAN::runCmd(std::string cmd)
{
    run(cmd, cmd);
}

std::string RMAN::connectLine() const
{
    if (m_auth_info.type() == ipc::OS_AUTH) {
        return "";
    }
    if (m_auth_info.user().find('"') != std::string::npos || m_auth_info.password().find('"') != std::string::npos) {
        throw agentbackuputils::exception::InvalidArgument("user name or password holds a double quote");
    }
    return "CONNECT TARGET \"" + m_auth_info.user() + "\"/\"" + m_auth_info.password() + "\"\n";
}

std::shared_ptr<KSTUtils::RMANCommand> RMAN::initRunner() const
{
    std::vector<std::string> args;
    if (m_auth_info.type() == ipc::OS_AUTH) {
        args = {"target", "/"};
    }
    return std::make_shared<KSTUtils::RMANCommand>(args);
}

std::string RMAN::masked(std::string text) const
{
    return maskedSecret(std::move(text), m_auth_info.password());
}

void RMAN::run(const std::string& logged, const std::string& script)
{
    const std::string connect = connectLine();
    auto runner = initRunner();
    AB_LOG_INFO("default_component", "run rman command: [%s]", masked(logged).c_str());
    runner->execute();
    runner->input(connect + script);
    std::string result;
    try {
        result = masked(runner->parseOutput(kFirstOutputTimeout));
    } catch (const agentbackuputils::exception::RMANError& error) {
        // RMAN may echo its input, the connect line included.
        throw agentbackuputils::exception::RMANError(error.getErrorCode(), "%s", masked(error.what()).c_str());
    }
    AB_LOG_INFO("default_component", "rman exec result: [%s]", result.c_str());
    m_cmd.clear();
}

namespace rmanscript {

std::string restoreDataFile(const std::vector<std::string>& copy_datafiles,
                            std::vector<std::pair<std::string, std::string>>& rename_data_files,
                            std::vector<std::pair<std::string, std::string>>& rename_temp_files)
{
    std::string script;
    for (const auto& path : copy_datafiles) {
        script += " CATALOG DATAFILECOPY " + quotedPath(path) + ";";
    }
    for (const auto& [from, to] : rename_data_files) {
        script += "SET NEWNAME FOR DATAFILE " + quotedPath(from) + " TO " + quotedPath(to) + ";";
    }
    for (const auto& [from, to] : rename_temp_files) {
        script += "SET NEWNAME FOR TEMPFILE " + quotedPath(from) + " TO " + quotedPath(to) + ";";
    }
    return script + "allocate channel vc0 device type disk;RESTORE DATABASE;SWITCH DATAFILE ALL;SWITCH TEMPFILE ALL;";
}

std::string restoreControlfile(const std::string& from_path)
{
    return "RESTORE CONTROLFILE FROM " + quotedPath(from_path) + ";";
}

std::string deleteDataFileCopy(const std::vector<std::string>& copy_datafiles)
{
    std::string script = "CROSSCHECK COPY;";
    for (const auto& path : copy_datafiles) {
        script += " DELETE NOPROMPT DATAFILECOPY " + quotedPath(path) + ";";
    }
    return script;
}

std::string dropDatabase()
{
    return "DROP DATABASE NOPROMPT;";
}

} // namespace rmanscript

} // namespace dbproxy
