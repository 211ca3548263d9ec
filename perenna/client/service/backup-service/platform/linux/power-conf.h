// The power-state hook of the backup/restore worker; Linux keeps no power setting to change.
#pragma once

// True while a backup runs; always 0.
int setPowerState(const bool& busy);
