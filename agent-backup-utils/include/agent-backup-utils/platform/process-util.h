// Sleeps with a test hook, error numbers and the running program's path.
#pragma once

#include <string>

namespace agentbackuputils {

// Suspends the calling thread for `milliseconds`, or hands the wait to the installed hook.
void sleep(int milliseconds);

// Tests install a hook so that waits of retry paths return at once; the previous hook is returned.
using SleepHook = void (*)(int milliseconds);
SleepHook setSleepHook(SleepHook hook);

// The calling thread's last system error number.
int getSystemErrorCode();

// Path of the running executable; throws exception::InternalError when it cannot be read.
std::string getExePath();

} // namespace agentbackuputils
