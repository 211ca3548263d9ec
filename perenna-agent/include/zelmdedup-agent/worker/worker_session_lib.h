// Rules of a stream session that depend on nothing but their inputs: command names, which command
// the session's state admits, and which error the session keeps.
#pragma once

#include <cstdint>
#include <exception>

#include "zelmdedup-engine/worker/protocol.h"

namespace DedupAgent::Worker {

enum SESSION_STATE : uint32_t { NOT_OPENED = 0, WRITING = 1, CANCEL = 2, CLOSED = 3 };

const char* cmdToStr(int cmd);
const char* toStr(SESSION_STATE state);

// What of the session the admission of a command looks at, once the engine, the error slot and
// the session's end have passed.
struct AdmissionState {
    SESSION_STATE state = NOT_OPENED;
    bool isOpenFile = false;
    // A checkpoint or a suspension waits for its flush.
    bool isFlushPending = false;
    bool isReading = false;
};

// Returns when `cmd` may run now, else throws the refusal.
void checkCommandAdmitted(int cmd, const AdmissionState& session);

// The first fatal error of a session; non-fatal errors are answered, never kept.
class ErrorSlot {
public:
    // True when `eptr` became the stored error.
    bool set(std::exception_ptr eptr);
    bool has() const { return static_cast<bool>(_eptr); }
    std::exception_ptr get() const { return _eptr; }
    void clear() { _eptr = nullptr; }

private:
    std::exception_ptr _eptr;
};

} // namespace DedupAgent::Worker
