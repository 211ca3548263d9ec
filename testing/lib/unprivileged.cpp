#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"

namespace palisor::testing {

void runAsUnprivileged(const std::function<void()>& body)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    }
    runInForkedChild(
        [] {
            ASSERT_EQ(::setgroups(0, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(::setgid(kUnprivilegedId), 0) << std::strerror(errno);
            ASSERT_EQ(::setuid(kUnprivilegedId), 0) << std::strerror(errno);
        },
        body);
}

} // namespace palisor::testing
