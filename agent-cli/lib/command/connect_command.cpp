/*
 * Signs the agent in and registers it as a device through a fixed series of exchanges. run checks
 * that the agent's state allows it, collects address, key and proxy settings from options or
 * questions, logs in, asks for confirmation, creates the device and may offer a backup. The steps
 * share _input: collectInput fills it, login sends it and overwrites it with the reply, and
 * confirm and createDevice work on that reply, so their order cannot change. In quiet mode no
 * question is asked.
 */
#include <cstdlib>

#include "command/command.h"
#include "output/cli_output.h"
#include "output/reply_fields.h"
#include "perenna-client/base/service_handler.h"
#include "prompt/ask.h"
#include "prompt/prompt_kinds.h"

namespace {

constexpr int kSyntaxError = 1;
constexpr int kServiceGone = 2;
constexpr int kAuthFailed = 3;
constexpr int kAlreadyConnected = 6;
constexpr int kReauthRefused = 14;
// Compared with the code inside a login reply, unlike the constants above, which are set as the
// run's own error code, for example 6 when the agent is already connected.
constexpr int kUntrustedCertificate = 9;
constexpr int kDefaultProxyPort = 8080;

// The "proxy_info" of the login request; members the input lacks are sent as null.
Json::Value proxyInfo(const Json::Value& input)
{
    Json::Value proxy;
    const bool useProxy = reply::flag(reply::member(input, "use_proxy"));
    proxy["use_proxy"] = useProxy;
    if (useProxy) {
        for (const char* key : {"url", "port", "username", "password", "active_auth"}) {
            proxy[key] = reply::member(input, key);
        }
    }
    return proxy;
}

// The leading decimal digits of `text`; 0 without any.
int leadingNumber(const std::string& text)
{
    int number = 0;
    for (const char c : text) {
        // The bound is tested before multiplying: up to 214748363, number * 10 + 9 is at most
        // 2147483639 and fits an int. "8080x" gives 8080, and "99999999999" stops after nine
        // digits with 999999999.
        if (c < '0' || c > '9' || number > (INT32_MAX - 9) / 10) {
            break;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

// A reply with an error: its text printed and the run ends with error code 3. A command the service's stop ended is
// no failed authentication: the run ends with the code of a service that went away, its text alone.
bool refused(const Json::Value& answer)
{
    if (reply::member(answer, "error").isNull()) {
        return false;
    }
    CliOutput& output = CliOutput::instance();
    output.printReplyError(answer);
    if (answerEndedByStop(answer)) {
        output.setToldErrorCode(kServiceGone);
    } else {
        output.setErrorCode(kAuthFailed);
    }
    return true;
}

// Writes `choice` just when the question was answered; on -1 the caller's initial value stands.
int yesNo(int kind, const Json::Value& context, int& choice)
{
    SelectionAsk question;
    question.setContext(context);
    if (question.ask(kind) != 0) {
        return -1;
    }
    choice = question.choice();
    return 0;
}

} // namespace

int ConnectCommand::checkConnectable()
{
    Json::Value status;
    if (request("get_status", status) != 0) {
        return -1;
    }
    CliOutput& output = CliOutput::instance();
    if (isSet("reauth")) {
        const Json::Value& content = reply::member(status, "content");
        const bool connected = reply::flag(reply::member(content, "connected"));
        const int64_t code = reply::integer(reply::member(reply::member(content, "error"), "code"));
        // A connected agent may sign in again just when its status carries error code 5 or 16;
        // with code 0, for example, it is refused. An agent that is not connected passes whatever
        // the code.
        if (connected && code != 5 && code != 16) {
            output.setErrorCode(kReauthRefused);
            return -1;
        }
    } else if (reply::statusClass(status) != reply::kNotConnected) {
        output.setErrorCode(kAlreadyConnected);
        return -1;
    }
    return 0;
}

int ConnectCommand::optionOrAnswer(const char* option, Ask& question, int kind, Json::Value& into) const
{
    // A given option wins over the question even when its value is empty.
    if (isSet(option)) {
        into = value(option);
        return 0;
    }
    if (question.ask(kind) != 0) {
        return -1;
    }
    into = question.answer();
    return 0;
}

int ConnectCommand::collectInput()
{
    _input = Json::Value(Json::objectValue);
    Ask addressQuestion;
    PasswordAsk keyQuestion;
    if (optionOrAnswer("address", addressQuestion, prompt::kServerAddress, _input["address"]) != 0 ||
        optionOrAnswer("connect-key", keyQuestion, prompt::kConnectKey, _input["connect_key"]) != 0) {
        return -1;
    }
    // Defaults for a direct connection. The other proxy options are read just when proxy-ip is
    // given: proxy-port alone leaves use_proxy false and the port at 8080.
    _input["active_auth"] = false;
    _input["use_proxy"] = false;
    _input["url"] = "";
    _input["port"] = kDefaultProxyPort;
    if (isSet("proxy-ip")) {
        _input["url"] = value("proxy-ip");
        _input["use_proxy"] = true;
        if (isSet("proxy-port")) {
            // Text without leading digits gives port 0, not the default.
            _input["port"] = leadingNumber(value("proxy-port"));
        }
        if (isSet("proxy-user")) {
            _input["active_auth"] = true;
            _input["username"] = value("proxy-user");
        }
        if (isSet("proxy-password")) {
            _input["password"] = value("proxy-password");
        }
    }
    return 0;
}

int ConnectCommand::login()
{
    CliOutput& output = CliOutput::instance();
    output.printText(228);
    Json::Value query;
    query["action"] = "ksr_login";
    query["address"] = _input["address"];
    query["connect_key"] = _input["connect_key"];
    // The first attempt insists on a trusted certificate; a retry with this set to true follows
    // only the certificate error handled below.
    query["ssl_allow_untrust"] = false;
    query["proxy_info"] = proxyInfo(_input);
    Json::Value answer;
    if (request(query, answer) != 0) {
        return -1;
    }
    const Json::Value& error = reply::member(answer, "error");
    if (reply::integer(reply::member(error, "code")) == kUntrustedCertificate) {
        int choice = prompt::kYes;
        if (output.isQuiet() == 0 && yesNo(prompt::kCertificate, reply::member(error, "certificate"), choice) != 0) {
            return -1;
        }
        if (choice == prompt::kNo) {
            output.printReplyError(reply::member(answer, "content"));
            output.setErrorCode(kAuthFailed);
            return -1;
        }
        // The same request goes out once more. Its answer is not tested for the certificate error
        // again: any error in it ends in refused below.
        query["ssl_allow_untrust"] = true;
        answer = Json::Value();
        if (request(query, answer) != 0) {
            return -1;
        }
    }
    if (refused(answer)) {
        return -1;
    }
    // From here on the address and key typed in are available only as far as the reply repeats
    // them.
    _input = answer;
    return 0;
}

bool ConnectCommand::confirm()
{
    CliOutput& output = CliOutput::instance();
    if (output.isQuiet() != 0) {
        return true;
    }
    output.printSummary(_input);
    int choice = 0;
    // Only a yes signs in: a question left unanswered declines.
    return yesNo(prompt::kAuthenticate, Json::Value(), choice) == 0 && choice == prompt::kYes;
}

int ConnectCommand::createDevice()
{
    // The login reply is sent back as the request, with just its action replaced, so whatever
    // login returned reaches the service again.
    Json::Value query = _input;
    query["action"] = "create_device";
    Json::Value answer;
    // refused is reached only after a successful exchange, so it does not overwrite the error code
    // of a failed one.
    if (request(query, answer) != 0 || refused(answer)) {
        return -1;
    }
    CliOutput::instance().printText(479);
    return 0;
}

// The device exists by now, so nothing here changes the result of the run: an unanswered question
// or a failed exchange ends quietly, and an error in the reply is just printed.
void ConnectCommand::offerBackupNow()
{
    int choice = 0;
    if (yesNo(prompt::kBackupNow, Json::Value(), choice) != 0 || choice != prompt::kYes) {
        return;
    }
    Json::Value answer;
    if (request("backup_now", answer) == 0 && !reply::member(answer, "error").isNull()) {
        CliOutput::instance().printReplyError(answer);
    }
}

int ConnectCommand::run()
{
    CliOutput& output = CliOutput::instance();
    if (checkConnectable() != 0) {
        return -1;
    }
    // Quiet mode cannot ask for missing input, so both options are demanded before collectInput
    // would put a question.
    if (output.isQuiet() != 0 && (!isSet("address") || !isSet("connect-key"))) {
        output.setErrorCode(kSyntaxError);
        return -1;
    }
    if (collectInput() != 0 || login() != 0) {
        return -1;
    }
    // Declining is a normal end: the run returns 0 and no device is created.
    if (!confirm()) {
        output.printText(221);
        return 0;
    }
    if (createDevice() != 0) {
        return -1;
    }
    if (output.isQuiet() == 0) {
        offerBackupNow();
    }
    return 0;
}
