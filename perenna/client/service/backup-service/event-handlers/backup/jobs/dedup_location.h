// The local repository directory of the backup stream.
#pragma once

#include <string>

// The directory holds backed-up data: missing parts are created 0700 and the directory ends 0700. An existing link
// or a directory not owned by root is refused. False on any failure.
bool prepareDedupLocation(const std::string& dir);
