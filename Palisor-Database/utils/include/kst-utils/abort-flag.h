// The stop flag that signal handlers set and long operations watch.
#pragma once

#include <csignal>

namespace KSTUtils {

// Stop flag written by signal handlers and read by plain loads; non-zero means stop.
using abort_t = sig_atomic_t;

} // namespace KSTUtils
