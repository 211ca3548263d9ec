// Progress records and other named shared memory live in a fixed directory; tests that publish
// there run with a private tmpfs over it (root only, skipped otherwise).
#pragma once

#include <functional>

#include "palisor/testing/isolation.h"

inline void inPrivateShm(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp/orvik_shm"}, body);
}
