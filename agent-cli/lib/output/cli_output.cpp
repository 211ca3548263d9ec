#include "output/cli_output.h"

#include <cstdarg>
#include <cstdio>

#include "output/reply_fields.h"
#include "output/ui_text.h"

namespace {

constexpr size_t kErrorBuffer = 4096;

// UI text ids of the messages that end a failed run, by error code.
int lastErrorTextId(int code)
{
    switch (code) {
    case 1:
        return 190;
    case 2:
        return 461;
    case 3:
        return 367;
    case 5:
        return 489;
    case 6:
        return 492;
    case 7:
        return 232;
    case 14:
        return 218;
    default:
        return 133;
    }
}

// UI text 446 without its link: the link's marker goes with the blank that stands for the tag.
std::string certificateErrorText()
{
    std::string format = ui::format(446);
    const size_t marker = format.find("%s ");
    if (marker != std::string::npos) {
        format.erase(marker, 3);
    }
    return format;
}

// A plan the service could not store, with the store's reason when it gave one; the message table has no text for it.
std::string planNotStoredText(const std::string& reason)
{
    const std::string why = reason.empty() ? "" : " (" + reason + ")";
    return "The backup plan could not be saved on this device" + why + ". Backups wait until it can be saved.";
}

} // namespace

CliOutput& CliOutput::instance()
{
    static CliOutput output;
    return output;
}

void CliOutput::print(const char* format, ...)
{
    if (_quiet != 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void CliOutput::printText(int id)
{
    print("%s\n", ui::format(id).c_str());
}

void CliOutput::printError(const char* format, ...)
{
    char buffer[kErrorBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fputs(buffer, stderr);
    std::fflush(stderr);
}

void CliOutput::printLastError()
{
    if (_told) {
        return;
    }
    printError("%s\n", ui::text(lastErrorTextId(_errorCode)).c_str());
}

void CliOutput::printUsage()
{
    std::printf("\nUsage:\n"
                "  Connect to Palisor Manager: palisor-agent-cli -m [options] \n"
                "  Version: palisor-agent-cli -v \n"
                "  Status: palisor-agent-cli -s \n"
                "\n"
                "Use -h, --help for more informations\n");
    std::fflush(stdout);
}

void CliOutput::printHelp()
{
    static const char* const commands[][2] = {
        {"-m, --KRN", "connect to Palisor Manager"},  {"-s, --status", "show backup server status"},
        {"-v, --version", "display agent's version"}, {"-e, --export-log", "export debug log"},
        {"-h, --help", "output help information"},
    };
    static const char* const options[][2] = {
        {"-a --address", "server address"},
        {"-k --connect-key", "connect key for authentication"},
        {"-q --quiet", "quiet mode, only output error message"},
        {"-f --output-file", "export debug log to specific path"},
        {"--proxy-ip", "server proxy address"},
        {"--proxy-port", "server proxy port"},
        {"--proxy-user", "server proxy username"},
        {"--proxy-password", "server proxy password"},
        {"--reauth", "reauthentication with Palisor Manager"},
    };
    print("usage: palisor-agent-cli COMMAND [OPTION...]\n\nCOMMAND\n");
    for (const auto& line : commands) {
        print("\t%s\n\t\t%s\n", line[0], line[1]);
    }
    print("\nOPTION\n");
    for (const auto& line : options) {
        print("\t%s\n\t\t%s\n", line[0], line[1]);
    }
}

void CliOutput::printVersion()
{
    std::printf("%s: %s.%s.%s-%s\n", (ui::text(18) + " for Linux").c_str(), "2", "1", "0", "0818");
    std::fflush(stdout);
}

std::string CliOutput::replyErrorText(const Json::Value& replyValue)
{
    const Json::Value& error = reply::member(replyValue, "error");
    if (error.isNull()) {
        return {};
    }
    const std::string installerUrl = reply::text(reply::member(error, "installer_url"));
    switch (reply::integer(reply::member(error, "code"))) {
    case 4:
        return ui::text(453);
    case 5:
        return ui::text(123);
    case 6:
        return installerUrl.empty() ? ui::text(193) : ui::text(529, {installerUrl});
    case 7:
        return installerUrl.empty() ? ui::text(266) : ui::text(526);
    case 9:
        return certificateErrorText();
    case 16:
        return ui::text(367);
    case 17:
        return ui::text(192);
    case 28:
        return ui::text(356);
    case 29:
        return ui::text(144);
    case 30:
        return ui::text(145, {ui::text(180), ui::text(181)});
    case 31:
        return ui::text(325);
    case 32:
        return planNotStoredText(reply::text(reply::member(error, "reason")));
    default:
        return ui::text(124);
    }
}

void CliOutput::printReplyError(const Json::Value& replyValue)
{
    printError("%s\n", replyErrorText(replyValue).c_str());
}
