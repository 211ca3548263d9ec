#include "rman.h"

#include <kst-utils/cmd-runner.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/grpc/log_msg_processor.h>

#include <algorithm>
#include <cctype>

namespace dbproxy {
namespace {

constexpr int kFirstOutputTimeout = 120;

// Every occurrence of `piece` becomes the core mask of it, so equal secrets stay recognisable in the log.
std::string maskedPiece(std::string text, const std::string& piece)
{
    if (piece.empty()) {
        return text;
    }
    const std::string mask = orvik::Grpc::LogMsgProcessor::MaskValue(piece);
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + mask.size())) {
        text.replace(at, piece.size(), mask);
    }
    return text;
}

bool holdsControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); });
}

std::string quotedPath(const std::string& path)
{
    if (path.find('\'') != std::string::npos || holdsControlCharacter(path)) {
        throw agentbackuputils::exception::InvalidArgument("path cannot be quoted for RMAN: [%s]", path.c_str());
    }
    return "'" + path + "'";
}

} // namespace

std::string maskedSecret(std::string text, const std::string& secret)
{
    text = maskedPiece(std::move(text), secret);
    // A tool may echo each line of a secret on a line of its own, with its prompt between them.
    size_t start = 0;
    while (secret.find_first_of("\r\n") != std::string::npos && start < secret.size()) {
        const size_t end = std::min(secret.find_first_of("\r\n", start), secret.size());
        text = maskedPiece(std::move(text), secret.substr(start, end - start));
        start = end + 1;
    }
    return text;
}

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
    // A line break would end the connect line and hand the rest to RMAN as a command of its own.
    if (holdsControlCharacter(m_auth_info.user()) || holdsControlCharacter(m_auth_info.password())) {
        throw agentbackuputils::exception::InvalidArgument("user name or password holds a control character");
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
    if (holdsControlCharacter(logged)) {
        throw agentbackuputils::exception::InvalidArgument("RMAN script holds a control character");
    }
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
