#pragma once

#include <functional>
#include <map>
#include <memory>

#include "orvik/process/subprocess.h"

namespace orvik::process {

// Keeps started children and calls a clean-up function for each once it has ended. It does work
// only when its owner calls doCleanup; one thread at a time.
class Cleaner {
public:
    struct CleanItem {
        std::unique_ptr<SubProcess> proc;
        std::function<void()> cleanupFunc; // may be empty
    };

    // Keyed by the child's pid; a pid already kept wins and the new item is dropped at once.
    void registerProcess(std::unique_ptr<SubProcess> proc, std::function<void()> cleanupFunc);
    // Reaps ended children in ascending pid order, calls their functions and forgets them.
    void doCleanup();
    const std::map<int, CleanItem>& getAllItems() const { return _cleanList; }

private:
    std::map<int, CleanItem> _cleanList;
};

} // namespace orvik::process
