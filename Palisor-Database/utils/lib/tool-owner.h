#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace KSTUtils {

// The account that controls the path of a tool: the owner of its first part that root alone cannot change.
struct ToolOwner {
    uid_t uid;
    std::string part;
};

// Who a tool of an Oracle home may run as when started by root. Nothing when root controls the tool: root owns
// the file and every directory and link on its path, links followed, and none of them is writable by group or
// others but a sticky directory. Otherwise the owner of the first part root does not control; InternalError when
// that part belongs to root (writable by group or others), FileNotExist "binary not exist [%s]" when the path
// leads to no file.
std::optional<ToolOwner> toolOwnerForRoot(const std::string& tool);

} // namespace KSTUtils
