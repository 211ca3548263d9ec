// Carrying errors between threads: a foreign exception becomes one of the error model, so that
// the receiving thread can rethrow it as a known class.
#pragma once

#include <exception>

namespace DedupAgent::Parallel {

using ExceptionPtr = std::exception_ptr;

namespace ExceptionPreserve {

ExceptionPtr currEptr();
// NotEnoughMemory for an allocation failure, else Exception "unknown exception [...]".
ExceptionPtr unknownEptr(const std::exception& e) noexcept;

} // namespace ExceptionPreserve

} // namespace DedupAgent::Parallel
