#include "palisor/testing/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "errno_check.h"
#include "palisor/testing/own_thread.h"

namespace palisor::testing {
namespace {

// The calling thread's own network namespace.
constexpr const char* kThreadNetwork = "/proc/thread-self/ns/net";

void check(bool ok, const char* what)
{
    checkErrno(ok, std::string("private network: ") + what);
}

void bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    check(up, "loopback up");
}

// Leaves the namespace for the one the thread was in when it was made, whatever way `run` ends.
class Return {
public:
    Return() : _fd(::open(kThreadNetwork, O_RDONLY | O_CLOEXEC)) { check(_fd >= 0, kThreadNetwork); }
    ~Return()
    {
        if (::setns(_fd, CLONE_NEWNET) != 0) {
            // A thread left in the other network would mislead every later step of the test.
            std::terminate();
        }
        ::close(_fd);
    }
    Return(const Return&) = delete;
    Return& operator=(const Return&) = delete;

private:
    int _fd;
};

} // namespace

PrivateNetwork::PrivateNetwork()
{
    // Made on a thread of its own, which then ends: no thread of the test stays in the namespace unasked.
    try {
        onAThreadOfItsOwn([this] {
            check(::unshare(CLONE_NEWNET) == 0, "unshare");
            _fd = ::open(kThreadNetwork, O_RDONLY | O_CLOEXEC);
            check(_fd >= 0, kThreadNetwork);
            bringLoopbackUp();
        });
    } catch (...) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        throw;
    }
}

PrivateNetwork::~PrivateNetwork()
{
    ::close(_fd);
}

void PrivateNetwork::run(const std::function<void()>& body) const
{
    const Return back;
    check(::setns(_fd, CLONE_NEWNET) == 0, "setns");
    body();
}

} // namespace palisor::testing
