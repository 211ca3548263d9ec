#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace dbproxy {

// Makes a fresh, empty 0600 file of ours at a fixed /tmp path in one step: a leftover of ours goes, anything else
// there (what another local user put there, a planted link among them) is moved aside, never followed. With an
// `owner`, the file is then handed to that account, for a tool that writes it as that account. InternalError
// "Cant not open file in path: %s" when the name cannot be claimed or handed over.
void createFreshTmpFile(const std::string& path, std::optional<uid_t> owner = std::nullopt);

} // namespace dbproxy
