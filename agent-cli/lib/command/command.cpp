/*
 * Carries the exchanges with the agent service and the short commands built on them. execute runs
 * checkService before the command's own run, and both go through request, which opens a fresh
 * connection, sends one JSON text, reads one back and closes. A failed exchange returns -1 and
 * leaves its code in the shared CliOutput, from where it becomes the exit status.
 */
#include "command/command.h"

#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <memory>

#include "agent-backup-utils/utils/argument-parser.h"
#include "output/cli_output.h"
#include "output/reply_fields.h"
#include "perenna-client/domain_ipc.h"

namespace {

constexpr int kSocketFailed = 2;
// A service that has not answered by then is not going to.
constexpr std::chrono::minutes kReplyLimit{10};

bool parseReply(const std::string& text, Json::Value& reply)
{
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &reply, &errors);
}

} // namespace

int Command::request(const Json::Value& requestValue, Json::Value& reply)
{
    DomainIpc::IpcClient client;
    std::string text;
    int result = -1;
    // The chain stops at the first step that fails, so connecting, sending, receiving and parsing
    // share one error code, and the close below runs either way.
    if (client.connect(DomainIpc::kCommandSocketPath) == 0 &&
        client.send(Json::writeString(Json::StreamWriterBuilder(), requestValue)) == 0 &&
        client.recv(text, kReplyLimit) == 0 && parseReply(text, reply)) {
        result = 0;
    } else {
        CliOutput::instance().setErrorCode(kSocketFailed);
    }
    client.close();
    return result;
}

int Command::request(const char* action, Json::Value& reply)
{
    Json::Value query;
    query["action"] = action;
    return request(query, reply);
}

bool Command::isSet(const char* name) const
{
    // Before setArguments has been called, options read as not given.
    return _arguments != nullptr && _arguments->isSet(name);
}

std::string Command::value(const char* name) const
{
    if (_arguments == nullptr) {
        return {};
    }
    const auto& values = _arguments->getOptional(name);
    return values.empty() ? std::string() : values.front();
}

int Command::checkService()
{
    Json::Value reply;
    if (request("get_connection_info", reply) != 0) {
        return -1;
    }
    // A reply of JSON null still proves that the service answered, so its status is not examined.
    if (!reply.isNull() && reply::statusClass(reply) == reply::kNotConnected) {
        // A sign-in left waiting by another client is cancelled first.
        Json::Value cancel;
        cancel["action"] = "redirect";
        cancel["synchronization"] = true;
        cancel["content"]["type"] = "auth";
        cancel["content"]["subaction"] = "cancel_auth";
        // Just the exchange counts here: an error inside this reply does not stop the command.
        Json::Value ignored;
        if (request(cancel, ignored) != 0) {
            return -1;
        }
    }
    return 0;
}

int Command::execute()
{
    if (checkService() != 0) {
        return -1;
    }
    return run();
}

int GetStatusCommand::run()
{
    Json::Value status;
    if (request("get_status", status) != 0) {
        return -1;
    }
    if (reply::statusClass(status) == reply::kNotConnected) {
        CliOutput::instance().setErrorCode(5);
        return -1;
    }
    Json::Value connection;
    Json::Value portalLink;
    // The replies are all gathered before anything is printed, so a failed exchange leaves no
    // half-printed status.
    if (request("get_connection_info", connection) != 0 || request("get_portal_link", portalLink) != 0) {
        return -1;
    }
    CliOutput& output = CliOutput::instance();
    output.printStatus(connection, status, portalLink);
    output.printText(110);
    return 0;
}

int GetVersionCommand::run()
{
    CliOutput::instance().printVersion();
    return 0;
}

int GetHelpCommand::run()
{
    CliOutput::instance().printHelp();
    return 0;
}
