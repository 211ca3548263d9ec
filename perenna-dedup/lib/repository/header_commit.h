// The header of a record file is the commit point of an append: it says how many records count.
#pragma once

#include <optional>
#include <string_view>

#include "orvik/scoped_resource/scoped_fd.h"

namespace DedupEngine {

// Writes `next` at offset 0. With `durable`, the records are synced before the header covers them
// and the header after, so a crash never leaves a header that counts lost records. On failure the
// previous header is put back (a file that had none is removed) before the error is rethrown, so
// readers keep seeing only what was committed.
void commitHeader(const orvik::ScopedFd& fd, const std::optional<std::string_view>& previous, std::string_view next,
                  bool durable);

} // namespace DedupEngine
