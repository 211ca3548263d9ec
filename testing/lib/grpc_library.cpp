#include "palisor/testing/grpc_library.h"

#include <dlfcn.h>

#include "palisor/testing/eventually.h"

namespace palisor::testing {

namespace {

// Looked up at run time: the testing library links no gRPC, and a program that has not loaded it cannot have it
// initialised.
bool grpcInitialised()
{
    using IsInitialized = int (*)();
    static const auto isInitialized = reinterpret_cast<IsInitialized>(::dlsym(RTLD_DEFAULT, "grpc_is_initialized"));
    return isInitialized != nullptr && isInitialized() != 0;
}

// Ten times the longest end of the library that the tests bring about: the second of a refused connection's back-off.
constexpr std::chrono::seconds EndOfTheLibrary(10);

class GrpcLibraryCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (_stayed && grpcInitialised()) {
            return;
        }
        _stayed = grpcStaysInitialised(EndOfTheLibrary);
        if (_stayed) {
            ADD_FAILURE_AT(test.file(), test.line())
                << "gRPC stays initialised after this test, so a child that a later test forks cannot start it: run "
                   "what keeps the library for the process's life (a client that initialises it, channels that a "
                   "thread keeps) in a forked child or on a thread of its own";
        }
    }

private:
    bool _stayed = false;
};

} // namespace

bool grpcStaysInitialised(std::chrono::milliseconds bound)
{
    return !eventually([] { return !grpcInitialised(); }, bound);
}

::testing::TestEventListener* newGrpcLibraryCheck()
{
    return new GrpcLibraryCheck;
}

} // namespace palisor::testing
