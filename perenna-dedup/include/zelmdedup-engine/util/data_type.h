// The kinds of file data handed to a stream.
#pragma once

#include <cstdint>

namespace DedupEngine {

// Kind of a piece of file data handed to a stream: bytes, a range of zeros, or a hole.
enum DataType : uint8_t { Data = 0, Zero = 1, Hole = 2 };

} // namespace DedupEngine
