// Drops the running backup's repository stream when the backup context resets for a full backup. The stream's
// holder sits above the ground floor and installs the drop when it is made; before that there is no stream to drop.
#pragma once

void installStreamDrop(void (*drop)());
void dropCurrentStream();
