// The service's SQLite files hold credentials: each exists with mode 0600 before SQLite opens it, and SQLite's
// side files take the mode of their database file.
#pragma once

#include <string>

// Creates the file 0600 when missing and tightens an existing one to 0600, never through a link. False with
// errno set on failure.
bool preparePrivateFile(const std::string& path);
