// A network namespace of the test's own, for a program that nothing may reach but through a chosen way in.
#pragma once

#include <functional>

namespace palisor::testing {

// A network namespace with only its loopback interface, up: what runs in it reaches only what listens in it, and
// from outside only a thread that entered it (or a connect proxy told to open its tunnels there) reaches in. Needs
// root; throws std::system_error when it cannot be made.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // The namespace, open while this lives.
    int fd() const { return _fd; }
    // Runs `body` with the calling thread inside the namespace and takes it back out afterwards: the processes
    // `body` starts, and the sockets it makes, stay inside.
    void run(const std::function<void()>& body) const;

private:
    int _fd = -1;
};

} // namespace palisor::testing
