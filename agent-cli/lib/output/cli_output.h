// The client's one output state: the quiet flag, the last error code and everything printed. Normal output goes
// to standard output and is silenced by quiet mode; error texts go to standard error in every mode.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

class CliOutput {
public:
    static CliOutput& instance();

    void setQuiet(int flag) { _quiet = flag; }
    int isQuiet() const { return _quiet; }
    void setErrorCode(int code)
    {
        _errorCode = code;
        _told = false;
    }
    // The failure has been told by what the run printed: it ends with `code`, and printLastError adds nothing.
    void setToldErrorCode(int code)
    {
        _errorCode = code;
        _told = true;
    }
    int errorCode() const { return _errorCode; }

    // printf-style to standard output; nothing while quiet.
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The UI text of `id` and a newline, through print.
    void printText(int id);
    // printf-style to standard error, cut to 4095 characters; also while quiet.
    void printError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The text of the error code on standard error, unless the failure has been told.
    void printLastError();
    void printUsage();
    void printHelp();
    void printVersion();

    // The text for the service's error code in `reply`."error"; empty without "error".
    static std::string replyErrorText(const Json::Value& reply);
    void printReplyError(const Json::Value& reply);

    // Views of the service's replies.
    void printStatus(const Json::Value& connection, const Json::Value& status, const Json::Value& portalLink);
    void printSummary(const Json::Value& login);
    // Also while quiet: it is the question of the certificate prompt.
    void printCertificate(const Json::Value& certificate);

    // "%Y-%m-%d %H:%M" in local time; " - " for a time that has no local form.
    static std::string formatTime(uint64_t seconds);
    // Two decimals and the unit: Bytes, KB, MB, GB or TB.
    static std::string formatSize(uint64_t bytes);
    // "done / total (speed/s)" of a transfer object.
    static std::string transferText(const Json::Value& transfer);
    // The word of "last_backup_status"; empty for a status without one.
    static std::string lastBackupResultText(const Json::Value& lastBackup);

    // Questions of the prompts, "%s " also while quiet; the certificate prompt shows `context`.
    void printPrompt(int kind, const Json::Value& context);
    void printRetryPrompt(int kind);

private:
    CliOutput() = default;

    int _quiet = 0;
    int _errorCode = -1;
    bool _told = false;
};
