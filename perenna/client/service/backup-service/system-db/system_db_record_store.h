// The system database as the store of the backup context's and the status manager's records.
#pragma once

#include "records/backup_record_store.h"

BackupRecordStore& systemDbRecordStore();
