#pragma once

#include <utility>

namespace orvik::process::detail {

// A descriptor closed when the object goes away.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : _fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        reset(std::exchange(other._fd, -1));
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }
    void reset(int fd = -1);

private:
    int _fd = -1;
};

} // namespace orvik::process::detail
