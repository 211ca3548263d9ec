#include "prompt/ask.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

#include "output/cli_output.h"
#include "prompt/prompt_kinds.h"

namespace {

constexpr int kPromptFailed = 7;

} // namespace

int Ask::ask(int kind)
{
    if (prepare(kind) != 0 || show() != 0) {
        CliOutput::instance().setErrorCode(kPromptFailed);
        return -1;
    }
    while (validate() != 0 && _repeat) {
        // Input that has ended brings no new answer: asking again would never stop.
        if (showRetry() != 0) {
            CliOutput::instance().setErrorCode(kPromptFailed);
            return -1;
        }
    }
    return 0;
}

int Ask::prepare(int kind)
{
    _repeat = false;
    _kind = kind;
    _answer.clear();
    return 0;
}

int Ask::show()
{
    CliOutput::instance().printPrompt(_kind, _context);
    readAnswer();
    return 0;
}

int Ask::validate()
{
    return 0;
}

int Ask::showRetry()
{
    CliOutput::instance().printRetryPrompt(_kind);
    return readAnswer() ? 0 : -1;
}

bool Ask::readAnswer()
{
    _answer.clear();
    return static_cast<bool>(std::getline(std::cin, _answer));
}

int PasswordAsk::show()
{
    CliOutput::instance().printPrompt(_kind, _context);
    termios saved{};
    if (::tcgetattr(STDOUT_FILENO, &saved) != 0) {
        return -1;
    }
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDOUT_FILENO, TCSAFLUSH, &silent) != 0) {
        return -1;
    }
    readAnswer();
    std::printf("\n");
    std::fflush(stdout);
    ::tcsetattr(STDOUT_FILENO, TCSAFLUSH, &saved);
    return 0;
}

int SelectionAsk::prepare(int kind)
{
    _choices.clear();
    _default = 0;
    _answer.clear();
    _kind = kind;
    _repeat = true;
    if (kind != prompt::kAuthenticate && kind != prompt::kCertificate && kind != prompt::kBackupNow) {
        return -1;
    }
    _default = prompt::kYes;
    _choices = {{"y", prompt::kYes}, {"yes", prompt::kYes}, {"n", prompt::kNo}, {"no", prompt::kNo}};
    return 0;
}

int SelectionAsk::validate()
{
    if (_answer.empty() && _default != 0) {
        _choice = _default;
        return 0;
    }
    std::transform(_answer.begin(), _answer.end(), _answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = _choices.find(_answer);
    if (found == _choices.end()) {
        return -1;
    }
    _choice = found->second;
    return 0;
}
