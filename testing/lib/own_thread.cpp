/*
 * Runs a callable on a new thread and waits for it, rethrowing in the caller any exception that
 * ended the callable.
 */
#include "palisor/testing/own_thread.h"

#include <exception>
#include <thread>

namespace palisor::testing {

void onAThreadOfItsOwn(const std::function<void()>& body)
{
    std::exception_ptr failure;
    std::thread([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace palisor::testing
