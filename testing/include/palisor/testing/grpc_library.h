// Whether the gRPC library is initialised in the test process. A child forked while it is finds it initialised but
// without the threads and the polling set that it works with, so gRPC started in the child never answers: each test
// leaves the library as it found it, and the main of the test programs checks that it did.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

namespace palisor::testing {

// Whether gRPC is still initialised `bound` after the call. A shutdown under way is waited for: when the library's
// last user goes on one of its threads (a failed connection's back-off ending), the library ends a while later on a
// thread of its own. False at once in a program without gRPC.
bool grpcStaysInitialised(std::chrono::milliseconds bound);

// For the main of a test program: fails the test after which gRPC stays initialised; the tests after it, which find
// it so, are not blamed. The listener list it is appended to owns it.
::testing::TestEventListener* newGrpcLibraryCheck();

} // namespace palisor::testing
