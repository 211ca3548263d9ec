// Drains the client log queue to the management server: queued running-task logs as one "result_details" batch,
// queued activity logs as one "logs" batch. A batch whose request fails goes back to the end of its list.
#pragma once

// True when nothing had to be sent or every batch was accepted.
bool uploadClientLogs();
