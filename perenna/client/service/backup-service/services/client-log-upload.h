// Drains the client log queue to the management server: queued running-task logs as one "result_details" batch,
// queued activity logs as one "logs" batch. A batch whose request fails goes back to its list, ahead of the logs
// queued meanwhile.
#pragma once

// True when nothing had to be sent or every batch was accepted.
bool uploadClientLogs();
