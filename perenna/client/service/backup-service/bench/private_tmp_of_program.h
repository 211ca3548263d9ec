// The benchmark program runs on a /tmp of its own, as each test program does.
#pragma once

namespace pipeline_bench {

// Enters it for the rest of the program. Main calls it first, while the program runs one thread: a mount namespace
// holds only the thread that enters it.
void enterPrivateTmp();

// Whether it did: false when not root, or when no mount namespace could be had (the reason is on stderr).
bool programHasPrivateTmp();

} // namespace pipeline_bench
