// A directory at a fixed name in a sticky folder such as /tmp, claimed for callers that throw and log.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "orvik/path.h"

namespace orvik::os {

// Why what held a directory's name (as lstat saw it) could not be the directory, for logs and errors.
using RefusalText = std::function<std::string(const struct stat& held)>;

// claimDirectory (orvik/os/fixed_name.h) for callers that throw. When something held the name and went, logs the
// warning "<refusal>: moved aside to [<where it now is>]". When what holds the name can neither be used nor moved,
// throws NoPerm with the refusal, or for a mount at the name with "<failure>[<name>]: <claimFailureReason>"; any other
// failure is the errno error "<failure>[<name>]".
void claimDirectoryOrThrow(const Path& name, mode_t mode, uid_t alsoTrusted, const char* failure,
                           const RefusalText& refusal);

} // namespace orvik::os
