// What the file-operation units share beyond the public header.
#pragma once

#include <string>

#include "perenna-client/base/component_log.h"

#define FILE_OP_ERROR(format, ...) PERENNA_LOG_ERROR("file_op_debug", format __VA_OPT__(, ) __VA_ARGS__)
#define FILE_OP_WARNING(format, ...) PERENNA_LOG_WARNING("file_op_debug", format __VA_OPT__(, ) __VA_ARGS__)
#define FILE_OP_DEBUG(format, ...) PERENNA_LOG_DEBUG("file_op_debug", format __VA_OPT__(, ) __VA_ARGS__)

namespace fileop {

// Gives a directory FSMKPath created the process-wide owner, the unset half from the effective ids; 0 or -1 (0
// when no owner is set).
int applyOwnerOfCreated(const std::string& path);

} // namespace fileop
