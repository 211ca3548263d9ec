// An owned file descriptor, closed when it goes away.
#pragma once

#include <unistd.h>

#include <utility>

namespace agentbackuputils {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        UniqueFd(std::move(other)).swap(*this);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    // Closes the descriptor now; 0, or -1 with errno when close(2) failed.
    int reset()
    {
        const int fd = std::exchange(_fd, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }
    explicit operator bool() const { return _fd >= 0; }

private:
    void swap(UniqueFd& other) noexcept { std::swap(_fd, other._fd); }

    int _fd = -1;
};

} // namespace agentbackuputils
