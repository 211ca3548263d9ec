// A consistent copy of a live SQLite database, for packing it while the service may be writing it.
#pragma once

#include <sqlite3.h>

#include <string>

// Copies `source` through SQLite's online backup into `target`, created 0600 (the databases hold credentials);
// never opens either through a link. False, logged, when the copy could not be made.
bool copyDatabase(const std::string& source, const std::string& target);

// The same from a connection that is open already, `name` naming it in the log. The caller keeps every other user
// of `from` away for the copy's length: a database the process writes itself is copied through its own connection,
// which no stream of the process's own commits can keep locked.
bool copyDatabase(sqlite3* from, const std::string& name, const std::string& target);
