// A link of the backup job chain. Each job owns the rest of the chain; it does its work unless an earlier run of
// the event already did (the event record keeps the markers), then hands over to the next job.
#pragma once

#include <memory>

#include "event-handlers/backup/backup_context.h"

class Job {
public:
    explicit Job(std::unique_ptr<Job> next = nullptr) : next(std::move(next)) {}
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // A result code of the chain: 0 every job passed, 2 to 12 what stopped it.
    virtual int handle(BackupContext* context) = 0;

    // The job this one hands over to; null in the last job.
    const Job* nextJob() const { return next.get(); }

protected:
    // The stop conditions first (7 a stop for another reason than a service stop, 6 a service stop or an agent
    // update), then the next job; 0 after the last one.
    int handleNext(BackupContext* context);

private:
    std::unique_ptr<Job> next;
};
