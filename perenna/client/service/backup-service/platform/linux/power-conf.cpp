#include "platform/linux/power-conf.h"

#include "orvik/logger.h"

int setPowerState(const bool&)
{
    ORVIK_LOG_DEBUG("Linux does not support power conf.\n");
    return 0;
}
