// The state of one file-restore run: a copy of its event, handed out as copies.
#pragma once

#include "orvik/threads/annotated_mutex.h"
#include "records/backup_restore_event.h"

class FileRestoreContext {
public:
    FileRestoreContext() = default;
    FileRestoreContext(const FileRestoreContext&) = delete;
    FileRestoreContext& operator=(const FileRestoreContext&) = delete;

    void setEvent(const BackupRestoreEvent& event)
    {
        orvik::threads::MutexLock lock(_mutex);
        _event = event;
    }
    BackupRestoreEvent getEvent()
    {
        orvik::threads::MutexLock lock(_mutex);
        return _event;
    }

private:
    orvik::threads::Mutex _mutex;
    BackupRestoreEvent _event ORVIK_GUARDED_BY(_mutex);
};
