// The agent's clients that initialise gRPC for the process's life (their constructors call grpc_init, and nothing
// shuts the library down) are tried in a forked child: the test process leaves gRPC as it found it, so the children
// of later tests can start it.
#pragma once

#include <functional>

#include "palisor/testing/forked_child.h"

namespace agent_test {

inline void inAChildThatKeepsGrpc(const std::function<void()>& body)
{
    palisor::testing::runInForkedChild([] {}, body);
}

// `test` of a `Calls` (a server and a client) made in the child.
template <typename Calls> void inAChildThatKeepsGrpc(void (Calls::*test)())
{
    inAChildThatKeepsGrpc([test] {
        Calls calls;
        (calls.*test)();
    });
}

} // namespace agent_test
