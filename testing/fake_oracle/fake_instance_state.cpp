/*
 * Stores the state of a fake instance as a JSON file under the Oracle home, shared by every
 * process that names the same home and SID. Reads and updates take an exclusive lock on a separate
 * file first, and an update loads, changes and replaces the state under that one lock, so no
 * change by another process gets lost in between.
 */
#include "palisor/testing/fake_oracle.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace palisor::testing {
namespace {

// A variable that is set but empty is refused like a missing one, as it would give a wrong state
// path.
std::string requiredEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string("fake instance: ") + name + " is not set");
    }
    return value;
}

// Holds the instance's lock file; the state file itself is replaced, so it cannot carry the lock.
class InstanceLock {
public:
    explicit InstanceLock(const std::string& statePath)
        : _fd(::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        // Waits without a limit until the present holder lets go.
        if (_fd < 0 || ::flock(_fd, LOCK_EX) != 0) {
            throw std::runtime_error("fake instance: cannot lock " + statePath);
        }
    }
    // Closing the descriptor drops the lock.
    ~InstanceLock() { ::close(_fd); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int _fd;
};

Json::Value parseFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("fake instance: no state file " + path);
    }
    Json::Value state;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &state, &errors)) {
        throw std::runtime_error("fake instance: bad state file " + path + ": " + errors);
    }
    return state;
}

// Writes a full copy beside the file and renames it into place, so the old state stays whole if
// writing fails.
void replaceFile(const std::string& path, const Json::Value& state)
{
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << Json::writeString(Json::StreamWriterBuilder(), state);
        // Flushed and checked before the rename, so a full disk cannot put a cut-off state in
        // place.
        if (!out.flush()) {
            throw std::runtime_error("fake instance: cannot write " + temporary);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("fake instance: cannot replace " + path);
    }
}

} // namespace

FakeInstanceState::FakeInstanceState() : FakeInstanceState(requiredEnv("ORACLE_HOME"), requiredEnv("ORACLE_SID")) {}

// Home "/u01" and SID "T1" give "/u01/fake-instance/T1.json".
FakeInstanceState::FakeInstanceState(std::string oracleHome, std::string sid)
    : _oracleHome(oracleHome), _sid(sid), _path(oracleHome + "/fake-instance/" + sid + ".json")
{}

Json::Value FakeInstanceState::read() const
{
    InstanceLock lock(_path);
    return parseFile(_path);
}

// When `change` throws, nothing is written and the state stays as it was; callers use this to
// refuse an operation. `change` must not call read() or update() on the same instance: each opens
// the lock file anew, and the second lock would wait for the first forever.
void FakeInstanceState::update(const std::function<void(Json::Value&)>& change) const
{
    InstanceLock lock(_path);
    Json::Value state = parseFile(_path);
    change(state);
    replaceFile(_path, state);
}

} // namespace palisor::testing
