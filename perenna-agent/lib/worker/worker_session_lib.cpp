/*
 * Holds the session's rules that need no session object: which command may run in which state, and
 * which error a stream keeps. checkCommandAdmitted only returns or throws and changes nothing,
 * while ErrorSlot::set sorts an exception by rethrowing it and keeps the first one that counts as
 * fatal. The name functions supply the text of the refusals.
 */
#include "zelmdedup-agent/worker/worker_session_lib.h"

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Worker {

namespace {

using orvik::exception::DedupEngine::CheckpointPending;
using orvik::exception::DedupEngine::DedupException;

bool needsOpenFile(int cmd)
{
    return cmd == CMD_WRITE_SHM || cmd == CMD_WRITE_CLONE || cmd == CMD_CLOSE || cmd == CMD_READ;
}

bool admittedInWriting(int cmd)
{
    return cmd == CMD_CHECK_CONNECTION_ACCEPT || cmd == CMD_CLOSE_WORKER_STREAM || cmd == CMD_CHECKPOINT ||
           cmd == CMD_GET_STATISTIC;
}

} // namespace

const char* cmdToStr(int cmd)
{
    // Indexed by the command's number, so the order must follow the enum. A name missing in the
    // middle would shift all names after it.
    static constexpr const char* Names[] = {
        "CMD_NONE",
        "CMD_CHECK_CONNECTION_ACCEPT",
        "CMD_OPEN_WORKER_STREAM",
        "CMD_CLOSE_WORKER_STREAM",
        "CMD_OPEN",
        "CMD_WRITE_SHM",
        "CMD_WRITE_CLONE",
        "CMD_CLOSE",
        "CMD_NOTIFY",
        "CMD_CHECKPOINT",
        "CMD_GET_STATISTIC",
        "CMD_CREATE_BACKUP_SESSION",
        "CMD_GET_BACKUP_PROGRESS",
        "CMD_CHANGE_UPLOAD_RATE",
        "CMD_GET_DEBUG_STATISTICS",
        "CMD_READ",
        "CMD_MAX",
    };
    if (cmd < 0 || cmd > CMD_MAX) {
        return "Unknown";
    }
    return Names[cmd];
}

const char* toStr(SESSION_STATE state)
{
    switch (state) {
    case NOT_OPENED:
        return "NOT_OPENED";
    case WRITING:
        return "WRITING";
    case CANCEL:
        return "CANCEL";
    case CLOSED:
        return "CLOSED";
    }
    return "Unknown";
}

void checkCommandAdmitted(int cmd, const AdmissionState& session)
{
    // Tested before the state, so a pending flush refuses even commands that WRITING admits, and
    // does so with an exception type of its own that callers can tell from a plain refusal.
    if (session.isFlushPending) {
        ORVIK_THROW(CheckpointPending, "cmd[%s] is not allowed: is doing checkpoint", cmdToStr(cmd));
    }
    if (session.isReading) {
        ORVIK_THROW(DedupException, "It's reading now, any command[%s] is not allowed.", cmdToStr(cmd));
    }
    switch (session.state) {
    case NOT_OPENED:
        if (cmd == CMD_CHECK_CONNECTION_ACCEPT || cmd == CMD_OPEN_WORKER_STREAM) {
            return;
        }
        break;
    case WRITING:
        if (admittedInWriting(cmd)) {
            return;
        }
        if (cmd == CMD_OPEN) {
            if (!session.isOpenFile) {
                return;
            }
            ORVIK_THROW(DedupException, "stream can not open file twice, state[%s], is_open_file[%d]",
                        toStr(session.state), 1);
        }
        if (needsOpenFile(cmd)) {
            if (session.isOpenFile) {
                return;
            }
            ORVIK_THROW(DedupException, "stream is not ready for the request, state[%s], is_open_file[%d]",
                        toStr(session.state), 0);
        }
        // Commands in neither list, such as CMD_NOTIFY or a second CMD_OPEN_WORKER_STREAM, end in
        // the refusal below.
        break;
    case CANCEL:
    case CLOSED:
        break;
    }
    ORVIK_THROW(DedupException, "command [%s] is not allowed", cmdToStr(cmd));
}

bool ErrorSlot::set(std::exception_ptr eptr)
{
    // The first stored error wins: later ones, and null, leave the slot as it is and return false.
    if (!eptr || _eptr) {
        return false;
    }
    try {
        std::rethrow_exception(eptr);
    } catch (const orvik::exception::Exception& e) {
        if (!isFatalErr(e)) {
            return false;
        }
    } catch (const std::exception& e) {
        // An exception from outside the orvik hierarchy cannot be classified, so it is logged and
        // then stored as fatal.
        ORVIK_LOG_ERROR("unknown err[%s]", e.what());
    } catch (...) {
        return false;
    }
    _eptr = std::move(eptr);
    return true;
}

} // namespace DedupAgent::Worker
