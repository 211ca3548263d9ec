#pragma once

// Kept for includes by path from other folders of this library.
#include <agent-backup-utils/platform/linux/fs/unique-fd.h>
