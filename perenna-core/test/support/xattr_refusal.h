// Extended attribute calls that a test makes the file system refuse, through the core's xattr seam.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "os/extended_attributes.h"

namespace core_test {

// The file system answers set, get, list and remove of the names in `refused` with `refusedErrno`;
// `refused` empty with EOPNOTSUPP stands for a file system without extended attributes.
struct Refusal {
    std::set<std::string> refused;
    int refusedErrno = EOPNOTSUPP;

    bool applies(const char* name) const { return refused.empty() || refused.count(name) != 0; }
    bool noAttributes() const { return refused.empty(); }
};

inline Refusal refusal;

inline int refusingSet(const char* path, const char* name, const void* value, size_t size, int flags)
{
    if (refusal.applies(name)) {
        errno = refusal.refusedErrno;
        return -1;
    }
    return ::setxattr(path, name, value, size, flags);
}

inline ssize_t refusingGet(const char* path, const char* name, void* value, size_t size)
{
    if (refusal.noAttributes()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::getxattr(path, name, value, size);
}

inline ssize_t refusingList(const char* path, char* list, size_t size)
{
    if (refusal.noAttributes()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::listxattr(path, list, size);
}

inline int refusingRemove(const char* path, const char* name)
{
    if (refusal.noAttributes()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::removexattr(path, name);
}

// Installs the refusing calls for one test.
class ScopedRefusal {
public:
    explicit ScopedRefusal(Refusal wanted)
    {
        refusal = std::move(wanted);
        _previous =
            orvik::os::setXattrCalls(orvik::os::XattrCalls{&refusingSet, &refusingGet, &refusingList, &refusingRemove});
    }
    ~ScopedRefusal() { orvik::os::setXattrCalls(_previous); }
    ScopedRefusal(const ScopedRefusal&) = delete;
    ScopedRefusal& operator=(const ScopedRefusal&) = delete;

private:
    orvik::os::XattrCalls _previous{};
};

} // namespace core_test
