// The upload's progress reports to the management server, sent beside the data on a thread of their own: one out at
// a time, the next once it has answered and 2 s have passed since it went, so that a server slow to answer holds
// back the reports and never the data.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <thread>

#include "orvik/threads/annotated_mutex.h"
#include "state/failure_run.h"

class ProgressReportSender {
public:
    // Starts the reports' thread; std::system_error when it cannot.
    ProgressReportSender();
    // Waits for no answer: a report still out is cut short, and one waiting is dropped.
    ~ProgressReportSender();
    ProgressReportSender(const ProgressReportSender&) = delete;
    ProgressReportSender& operator=(const ProgressReportSender&) = delete;

    // Sends `body` to the progress route of the stored device at once when no report is out and more than 2 s (in
    // whole seconds of the wall clock) have passed since the last went. Else it waits, in place of any report waiting
    // before it, and goes once the one out has answered, if that much time has passed by then; else the next report
    // takes its place. Never waits for the server.
    void submit(Json::Value body);

private:
    void sendReports();
    void sendReport(const Json::Value& body);
    // A report that failed, its lines logged when `logged`.
    void reportFailed(bool logged, const char* what);
    // The waiting report becomes due when none is out and more than 2 s have passed since the last went.
    void dueIfTime() ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    std::condition_variable _changed;
    // Taken by the thread to be sent.
    std::optional<Json::Value> _due ORVIK_GUARDED_BY(_mutex);
    std::optional<Json::Value> _waiting ORVIK_GUARDED_BY(_mutex);
    // A report is due or its call has not returned.
    bool _out ORVIK_GUARDED_BY(_mutex) = false;
    bool _closing ORVIK_GUARDED_BY(_mutex) = false;
    // Whole seconds of the wall clock.
    int64_t _lastWent ORVIK_GUARDED_BY(_mutex) = 0;
    // Cuts the call out short.
    std::atomic<bool> _cancel{false};
    // The reports that failed in a row; only the reports' thread uses it.
    FailureRun _failures;
    // Last: it starts once the state it reads is made.
    std::thread _thread;
};
