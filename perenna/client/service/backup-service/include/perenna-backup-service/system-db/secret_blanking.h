// The stored secrets of a copy of the system database blanked, for every archive that goes to support (the debug
// upload, the service's and the command-line client's log exports): the archive leaves the machine, and the
// credential store's key is the machine id, which anyone on the host can read.
#pragma once

#include <string>

// Blanks the credential store's values, the key-value cache's token, the proxy password and the backup events'
// stream tokens of `copy`, overwriting rather than freeing; false (logged) when one could not be blanked: the copy
// must not be packed then.
bool blankSystemDatabaseCopy(const std::string& copy);
