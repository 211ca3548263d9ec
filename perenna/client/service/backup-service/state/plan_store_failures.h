// The fetched plans that could not be stored, in a row, and the store's reason for the last one: how long the
// update-task handler waits before it fetches the plan again, and why the status says that backups wait.
#pragma once

#include <optional>
#include <string>

#include "orvik/threads/annotated_mutex.h"

class PlanStoreFailures {
public:
    static PlanStoreFailures& instance();

    // A read of the plan starts: until its plan is stored or fails to be, a re-synchronisation waits for it.
    void readStarts();
    // Counts one more with its reason; returns the count in a row, from 1.
    int add(const std::string& reason);
    // The last plan read could not be stored: it is fetched again after the store's back-off, not at a connection.
    bool holdsUnstoredPlan();
    // A plan was stored, the server has none for the device, or the connection starts over.
    void clear();
    // The last failure's reason while one is counted.
    std::optional<std::string> reason();

private:
    orvik::threads::Mutex _mutex;
    int _inARow ORVIK_GUARDED_BY(_mutex) = 0;
    bool _unstored ORVIK_GUARDED_BY(_mutex) = false;
    std::string _reason ORVIK_GUARDED_BY(_mutex);
};
