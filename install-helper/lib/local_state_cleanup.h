// What ties the machine to its manager and what the service recorded, wiped straight from the service's
// databases on removal.
#pragma once

// Blanks or deletes the connection keys of the system database's `system_table`, all or none.
void ClearConnection();
// Empties the log database's `log_table`.
void ClearLog();
