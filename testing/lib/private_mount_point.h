// Mount points that a private mount namespace lacks, made without writing to the machine's file systems.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace palisor::testing {

// Whether `path` is one of the product's fixed names in /tmp.
bool isProductTmpName(const std::string& path);

// One per private namespace. A missing directory is made on a tmpfs of the namespace that covers its nearest
// existing ancestor and holds that ancestor's own entries, bound back in place (recursively, with what is mounted
// below them); covering "/" also moves the process's root onto the copy. A directory already on a tmpfs this
// object made is written to directly.
class PrivateMountPoints {
public:
    // Makes `path` (and its missing parents) a directory of the namespace; records a test failure and answers false
    // when it cannot.
    bool make(const std::string& path);
    // Makes `path`, a product's fixed name in /tmp, a fresh empty directory of exactly `mode` on a private copy of
    // /tmp, which carries none of those names; records a test failure and answers false when it cannot.
    bool makeFresh(const std::string& path, mode_t mode);
    // A tmpfs mounted by the caller in this namespace: directories on it are made in place.
    void adopt(dev_t device) { _privateDevices.insert(device); }

private:
    bool coverWithPrivateCopy(const std::string& directory);

    std::set<dev_t> _privateDevices;
};

} // namespace palisor::testing
