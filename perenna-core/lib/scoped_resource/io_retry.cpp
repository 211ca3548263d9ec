#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"

namespace orvik {

namespace {
constexpr int MaxIORetries = 10;
}

void IORetryDecorator(const std::function<void()>& ioFunc, const Path& filePath)
{
    for (int retry = 1;; ++retry) {
        try {
            ioFunc();
            return;
        } catch (const orvik::exception::IOError&) {
            if (retry > MaxIORetries) {
                throw;
            }
            ORVIK_LOG_ERROR("IOError retry [%d], path [%s]", retry, filePath.c_str());
        }
        orvik::sleep(1); // outside the handler: the failed attempt's exception is gone by now
    }
}

} // namespace orvik
