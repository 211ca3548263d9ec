// A /tmp of the test program's own, so that what the tests and the programs they start leave in /tmp (the product's
// fixed names among it) never reaches the machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "palisor/testing/temp_dir.h"

namespace palisor::testing {

// The calling process (single-threaded: a mount namespace holds only the thread that enters it) gets a mount
// namespace of its own, private so that nothing mounted in it reaches the machine, with a fresh folder made below
// `parent` bound over /tmp: root's, mode 1777, as /tmp is. Each of `trees` that lies below /tmp stays reachable at its
// path. Everything the process starts shares it. Throws when it cannot.
//
// The folder is on disk rather than a tmpfs: tests make disk images in /tmp, and a tmpfs holds them in memory, once
// for each of the test processes that run at once.
class PrivateTmp {
public:
    PrivateTmp(const std::string& parent, const std::vector<std::string>& trees);
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;
    // Unmounts it and removes the folder.
    ~PrivateTmp();

    // The folder, at its path outside the namespace.
    const std::string& folder() const { return _folder.path(); }

private:
    TempDir _folder;
};

// Set for the processes a test program with a private /tmp starts: a test program among them (a death test, a test
// that runs its own program) shares the /tmp of the one that started it.
inline constexpr const char* kPrivateTmpVariable = "PALISOR_TEST_PRIVATE_TMP";

// The calling program's own private /tmp below the build folder, whether or not the program that started it has one,
// for a program that is no test program (a benchmark); none when not root or without the capability for a mount
// namespace. Throws when the program runs threads already or the namespace cannot be made.
std::unique_ptr<PrivateTmp> privateTmpOfProgram();

// The private /tmp of a test program run as root, below the build folder; none when not root (the tests run as
// before), without the capability for a mount namespace, or when started by a test program that has one. Throws
// when the program runs threads already or the namespace cannot be made.
std::unique_ptr<PrivateTmp> privateTmpForTests();

// For a test program's main, after gtest has read its flags: privateTmpForTests, or none when the program only lists
// its tests (as the build does to register them); ends the program with a message when it throws.
std::unique_ptr<PrivateTmp> privateTmpOfTestProgram();

} // namespace palisor::testing
