// Consistent copies of the service's databases for the debug archive, made with SQLite's online backup while the
// service goes on writing them. The system database's copy has its stored secrets blanked: the archive leaves the
// machine.
#pragma once

#include <string>

// A 0600 copy; false (logged) when it could not be made, or for the system database when a secret could not be
// blanked (the copy is removed then). A missing source gives no copy and true.
bool copyDatabaseForDebug(const std::string& source, const std::string& copy);
bool copySystemDatabaseForDebug(const std::string& source, const std::string& copy);
