#pragma once

#include <sys/types.h>

#include <string>

namespace orvik::os {

// Throws NotFound when the user database has no such account.
uid_t resolveUserToUid(const std::string& username);

} // namespace orvik::os
