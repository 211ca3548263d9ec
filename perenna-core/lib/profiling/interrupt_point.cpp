#include "orvik/profiling/interrupt_point.h"

#ifdef PALISOR_ARMED_INTERRUPT_POINTS

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik::Util::InterruptPoint {
namespace {

constexpr size_t MaxInstructionSize = 64 * 1024;

// Only root may have placed it: a root-owned directory and file that nobody else can write.
bool isTrusted(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<Protocol> readInstruction(const Path& path)
{
    struct stat dirStat {};
    if (::stat(path.dirname().c_str(), &dirStat) != 0 || !isTrusted(dirStat)) {
        return std::nullopt;
    }
    if (!path.exists()) {
        return std::nullopt;
    }
    const ScopedFd file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat fileStat {};
    if (::fstat(file.get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode) || !isTrusted(fileStat) ||
        static_cast<size_t>(fileStat.st_size) > MaxInstructionSize) {
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(fileStat.st_size), '\0');
    text.resize(file.read(text.data(), text.size()));
    return Protocol(fmt::to_json(text));
}

// The entry count lives in the file, so it carries across the processes of one test.
std::optional<Protocol> enterPoint(const std::string& name)
{
    // Serialises the reading of instruction files.
    static std::mutex instructionFiles;
    const std::lock_guard lock(instructionFiles);
    const Path path = getInstructionPath(name);
    auto protocol = readInstruction(path);
    if (!protocol || !protocol->isInterruptPointMatch(name)) {
        return std::nullopt;
    }
    protocol->addCurrentEntryCount();
    fmt::jsonDump(path, protocol->toJson(), 0600);
    if (!protocol->isPreConditionSatisfied()) {
        return std::nullopt;
    }
    return protocol;
}

} // namespace

void setInterruptPoint(const std::string& name)
{
    // The action may sleep or wait: it runs outside the lock.
    if (const auto protocol = enterPoint(name)) {
        protocol->doAction();
    }
}

} // namespace orvik::Util::InterruptPoint

#else

namespace orvik::Util::InterruptPoint {

// Shipped builds: no file is read, no state kept, nothing thrown.
void setInterruptPoint(const std::string& /*name*/) {}

} // namespace orvik::Util::InterruptPoint

#endif
