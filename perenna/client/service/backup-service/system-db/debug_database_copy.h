// Copies of the service's databases for the archives that go to support (the debug upload, the service's and the
// command-line client's log exports). The system database's copy has its stored secrets blanked: the archive leaves
// the machine, and the credential store's key is the machine id, which anyone on the host can read.
#pragma once

#include <string>

// A consistent 0600 copy through SQLite's online backup, made while the service goes on writing; false (logged) when
// it could not be made. A missing source gives no copy and true.
bool copyDatabaseForDebug(const std::string& source, const std::string& copy);
// The same for the system database, with blankSystemDatabaseCopy applied.
bool copySystemDatabaseForDebug(const std::string& source, const std::string& copy);

// Blanks every stored secret of `copy`, a copy of the system database, overwriting rather than freeing; false
// (logged) when one could not be blanked: the copy is removed then, never packed.
bool blankSystemDatabaseCopy(const std::string& copy);
