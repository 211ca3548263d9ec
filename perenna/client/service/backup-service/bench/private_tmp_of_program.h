// The benchmark program runs on a /tmp of its own, as each test program does.
#pragma once

namespace pipeline_bench {

// Whether it does: false when not root, or when no mount namespace could be had (the reason is on stderr).
bool programHasPrivateTmp();

} // namespace pipeline_bench
