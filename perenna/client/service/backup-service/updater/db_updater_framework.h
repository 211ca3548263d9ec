// A chain of migration steps run in order; the first failure stops it.
#pragma once

#include <memory>
#include <vector>

#include "updater/db_updater_base.h"

class DBUpdaterFramework {
public:
    // The chain owns the step from then on.
    void addUpdater(DBUpdaterBase* updater);
    // 0 when every step returned 0, else the first non-zero result.
    int run();

private:
    std::vector<std::unique_ptr<DBUpdaterBase>> _updaters;
};
