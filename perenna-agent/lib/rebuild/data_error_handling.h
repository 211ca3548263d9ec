// A damaged or missing repository file met while the agent repository is opened for a rebuild:
// the error is logged and handed to a recovery instead of failing the caller.
#pragma once

#include "orvik/exception/exception"
#include "orvik/exception/handle_exception.h"

namespace DedupAgent {

// Runs `operation` once; on DataCorrupt or FileNotExist logs the error and runs `recovery` while
// the error is the current exception. Other errors, and those of the recovery, propagate.
template <typename FileOpFunc, typename HandleFunc>
void dataErrHandleWrapper(const FileOpFunc& operation, const HandleFunc& recovery)
{
    try {
        operation();
    } catch (const orvik::exception::DataCorrupt&) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "Handle DataCorrupt");
        recovery();
    } catch (const orvik::exception::FileNotExist&) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "Handle FileNotExist");
        recovery();
    }
}

} // namespace DedupAgent
