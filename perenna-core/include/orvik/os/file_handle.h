// The descriptor type of the I/O layer.
#pragma once

namespace orvik::os {

// A descriptor number; -1 means no descriptor.
using FileHandle = int;

} // namespace orvik::os
