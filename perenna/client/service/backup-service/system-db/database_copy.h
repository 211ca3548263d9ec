// A consistent copy of a live SQLite database, for packing it while the service may be writing it.
#pragma once

#include <string>

// Copies `source` through SQLite's online backup into `target`, created 0600 (the databases hold credentials);
// never opens either through a link. False, logged, when the copy could not be made.
bool copyDatabase(const std::string& source, const std::string& target);
