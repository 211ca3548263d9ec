// The one place that makes backup error handlers by kind, and the common path of a caught exception.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "error-handlers/base_error_handler.h"

class ErrorHandlerFactory {
public:
    // 1 collect, 2 snapshot missing, 3 device specification inconsistent, 4 agent version incompatible; empty for
    // any other kind.
    static std::shared_ptr<BaseErrorHandler> create(int kind);
    // Logs the failed action and hands the exception to the collecting handler. An exception of another class
    // than the system's own is handed on as one whose text is "std::exception, " and its text.
    static void handleException(BackupContext* context, const std::string& action, const std::exception& exception,
                                int errorNumber);
};
