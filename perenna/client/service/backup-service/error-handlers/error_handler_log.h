// Log component of the backup error handlers.
#pragma once

inline constexpr const char* kErrorHandlerComponent = "error_handler";
