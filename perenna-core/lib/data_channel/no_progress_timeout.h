#pragma once

#include <chrono>

namespace orvik::data_channel {

// How long one operation on a data-channel stream may go without progress before the call is
// cancelled and reported as a lost stream, in milliseconds (five minutes when unset).
inline constexpr const char* NoProgressTimeoutMsEnvKey = "DATA_CHANNEL_NO_PROGRESS_TIMEOUT_MS";

// InvalidArgument for a value that is not a positive number of milliseconds.
std::chrono::milliseconds noProgressTimeout();

} // namespace orvik::data_channel
