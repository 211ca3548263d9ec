/*
 * Runs a command service in a forked child that answers from a script, and lets the test read back
 * what was asked. The constructor waits for one byte on a pipe, which tells whether the child
 * opened its socket. The child then takes connections one at a time, notes them in record files
 * and has the dispatcher call the scripted handler. Memory is not shared after the fork, so the
 * parent learns of requests and connections from those files alone.
 */
#include "palisor/testing/scripted_command_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "perenna-client/base/service_handler.h"
#include "perenna-client/domain_ipc.h"

namespace palisor::testing {

namespace {

// The script of the serving process; it serves one at a time.
CommandScript* activeScript = nullptr;

class ScriptedHandler : public ClonableServiceHandler<ScriptedHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override
    {
        std::vector<Json::Value>& replies = (*activeScript)[request["action"].asString()];
        // The last reply is kept for good: with replies A and B, the first request gets A, which
        // is then erased, and each later one gets B.
        response = replies.front();
        if (replies.size() > 1) {
            replies.erase(replies.begin());
        }
        return 0;
    }
};

void appendLine(const std::string& path, const std::string& line)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// One connection as the service's accept loop serves it.
void serveOne(DomainIpc::IpcServer& server, const std::string& record)
{
    const int fd = server.accept();
    if (fd < 0) {
        return;
    }
    // Written before the trust check and the parsing, so connections() also counts a client whose
    // request is never recorded.
    appendLine(record + ".connections", "accepted");
    std::string text;
    Json::Value request;
    if (DomainIpc::IpcServer::isClientTrusted(fd, "") && DomainIpc::IpcClient::recv(fd, text) == 0 &&
        Json::Reader().parse(text, request)) {
        Json::StreamWriterBuilder compact;
        // Without indentation a request takes a single line, which requests() relies on as it
        // parses line by line. The line is written before the reply is sent, so a client that has
        // its reply can already find its request recorded.
        compact["indentation"] = "";
        appendLine(record, Json::writeString(compact, request));
        Json::Value response;
        ServiceCommandDispatcher::getInstance().handleRequest(request, response);
        DomainIpc::IpcClient::send(fd, Json::StyledWriter().write(response));
    }
    ::close(fd);
}

[[noreturn]] void serve(CommandScript script, const std::string& path, const std::string& record, int ready)
{
    activeScript = &script;
    for (const auto& entry : script) {
        // An action without replies gets no handler, because handle takes the front of the list,
        // which must not be empty.
        if (!entry.second.empty()) {
            ServiceCommandDispatcher::getInstance().registerHandler(entry.first, std::make_unique<ScriptedHandler>());
        }
    }
    DomainIpc::IpcServer server;
    const char opened = server.open(path) == 0 ? 1 : 0;
    [[maybe_unused]] const ssize_t told = ::write(ready, &opened, 1);
    ::close(ready);
    for (;;) {
        if (server.isReady()) {
            serveOne(server, record);
        }
    }
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

ScriptedCommandService::ScriptedCommandService(CommandScript script, const std::string& path) : _path(path)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    const std::string record = _dir / "requests";
    _pid = ::fork();
    if (_pid == 0) {
        ::close(ready[0]);
        serve(std::move(script), path, record, ready[1]);
    }
    ::close(ready[1]);
    char opened = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // instead of a read that never returns.
    if (_pid < 0 || ::read(ready[0], &opened, 1) != 1 || opened != 1) {
        ADD_FAILURE() << "the scripted command service did not start at " << path;
    }
    ::close(ready[0]);
}

ScriptedCommandService::~ScriptedCommandService()
{
    // SIGKILL gives the child no chance to clean up, so the socket path is removed here, once the
    // child is gone.
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        ::unlink(_path.c_str());
    }
}

std::vector<Json::Value> ScriptedCommandService::requests() const
{
    std::vector<Json::Value> values;
    for (const std::string& line : readLines(_dir / "requests")) {
        Json::Value value;
        EXPECT_TRUE(Json::Reader().parse(line, value)) << line;
        values.push_back(value);
    }
    return values;
}

std::vector<std::string> ScriptedCommandService::actions() const
{
    std::vector<std::string> names;
    for (const Json::Value& request : requests()) {
        names.push_back(request.get("action", "").asString());
    }
    return names;
}

size_t ScriptedCommandService::connections() const
{
    return readLines(_dir / "requests.connections").size();
}

} // namespace palisor::testing
