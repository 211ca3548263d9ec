// A program whose standard input and output are a pseudo-terminal that the test drives; its standard error is a
// pipe of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace cli_test {

class PtyChild {
public:
    explicit PtyChild(const std::vector<std::string>& argv);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    // Reads the terminal until its output since the start holds `text`; false when it does not come in time.
    bool waitFor(const std::string& text);
    // Waits until the program has switched the terminal's echo off; false when it does not in time.
    bool waitEchoOff();
    // Types `text` on the terminal.
    void type(const std::string& text);
    // The exit status, once the program has ended; all of its output read.
    int wait();

    pid_t pid() const { return _pid; }
    // What the terminal showed so far, line ends as "\n".
    std::string output() const;
    const std::string& errors() const { return _errors; }

private:
    void readAvailable(std::chrono::milliseconds wait);

    int _master = -1;
    int _errorPipe = -1;
    pid_t _pid = -1;
    int _status = -1;
    std::string _output;
    std::string _errors;
};

} // namespace cli_test
