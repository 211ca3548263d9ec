// The upload's progress reports to the management server, sent beside the data on a thread of their own: one out at
// a time, the next once it has answered and 2 s have passed since it went, so that a server slow to answer holds
// back the reports and never the data.
#pragma once

#include <json/value.h>

#include <memory>
#include <thread>

class ProgressReportSender {
public:
    // Starts the reports' thread; std::system_error when it cannot.
    ProgressReportSender();
    // Waits for no report: one still out is left to the thread, which touches only what it shares with the sender
    // and the process-wide services, and ends when its call returns. A report waiting to go is dropped.
    ~ProgressReportSender();
    ProgressReportSender(const ProgressReportSender&) = delete;
    ProgressReportSender& operator=(const ProgressReportSender&) = delete;

    // Sends `body` to the progress route of the stored device at once when no report is out and more than 2 s (in
    // whole seconds of the wall clock) have passed since the last went. Else it waits, in place of any report waiting
    // before it, and goes once the one out has answered, if that much time has passed by then; else the next report
    // takes its place. Never waits for the server.
    void submit(Json::Value body);

private:
    struct State;

    static void sendReports(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> _state;
    std::thread _thread;
};
