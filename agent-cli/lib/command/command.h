// The commands of the client. Each is a short conversation with the agent service over its command socket: one
// JSON request and one JSON reply per connection.
#pragma once

#include <json/value.h>

#include <string>

namespace agentbackuputils {
class Argument;
}

class Command {
public:
    virtual ~Command() = default;

    // Not owned; outlives the command.
    void setArguments(const agentbackuputils::Argument* arguments) { _arguments = arguments; }
    // The service check, then run; 0, or -1 with the reason in CliOutput's error code.
    virtual int execute();
    virtual int run() = 0;

    // One exchange; 0 when a reply arrived and parsed, else -1 and error code 2.
    static int request(const Json::Value& request, Json::Value& reply);
    // The same for a request of nothing but its action.
    static int request(const char* action, Json::Value& reply);

protected:
    bool isSet(const char* name) const;
    // The first value of an option, "" when it has none.
    std::string value(const char* name) const;

private:
    int checkService();

    const agentbackuputils::Argument* _arguments = nullptr;
};

class Ask;

class ConnectCommand : public Command {
public:
    int run() override;

private:
    // The value of `option`, else the answer to the question of `kind`; -1 when the question failed.
    int optionOrAnswer(const char* option, Ask& question, int kind, Json::Value& into) const;
    int checkConnectable();
    int collectInput();
    int login();
    bool confirm();
    int createDevice();
    void offerBackupNow();

    // The connect input, replaced by the login reply once signed in.
    Json::Value _input;
};

class GetStatusCommand : public Command {
public:
    int run() override;
};

class GetVersionCommand : public Command {
public:
    int run() override;
};

class GetHelpCommand : public Command {
public:
    int run() override;
};

// Works on local files alone: no service check.
class ExportLogCommand : public Command {
public:
    int execute() override { return run(); }
    int run() override;

private:
    static int checkOutputPath(const std::string& path);
    static std::string defaultOutputPath();
};
