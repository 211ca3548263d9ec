#include "zelmdedup-engine/parallel/exception_preserve.h"

#include <cstring>
#include <new>

#include "orvik/exception/throw.h"

namespace DedupAgent::Parallel::ExceptionPreserve {

ExceptionPtr currEptr()
{
    return std::current_exception();
}

ExceptionPtr unknownEptr(const std::exception& e) noexcept
{
    try {
        if (std::strcmp(e.what(), std::bad_alloc().what()) == 0) {
            ORVIK_THROW(orvik::exception::NotEnoughMemory, "%s", e.what());
        }
        ORVIK_THROW(orvik::exception::Exception, "unknown exception [%s]", e.what());
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace DedupAgent::Parallel::ExceptionPreserve
