#include "move_list_archive_bounds.h"

#include <cstddef>
#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>

#include "orvik/exception/throw.h"
#include "orvik/path.h"

namespace DedupEngine {

namespace {

constexpr const char* ArchiveSignature = "serialization::archive";
// Archives of library versions up to 3 store no item version behind the list count.
constexpr uint_least16_t LastLibraryWithoutItemVersion = 3;

// Reads the text with the stream settings and the number types the loader uses, so that both
// agree on every token. A step gives nothing where the text stops reading as the archive of a
// list: the loader fails at that same token, before it allocates anything from the rest.
class ArchiveWalk {
public:
    ArchiveWalk(const std::string& text, const orvik::Path& recordPath)
        : _size(text.size()), _in(text), _recordPath(recordPath)
    {
        _in.imbue(std::locale::classic());
        _in >> std::noboolalpha;
    }

    template <typename T> std::optional<T> number()
    {
        T value{};
        if (_in >> value) {
            return value;
        }
        return std::nullopt;
    }

    // The list count: the loader creates that many elements before it reads the first.
    std::optional<size_t> count() { return _bounded("list count", false); }

    // A string: its length, one separator, then its bytes; the loader sizes the string before it
    // reads them.
    bool string(std::string* text = nullptr)
    {
        const std::optional<size_t> length = _bounded("string length", true);
        if (!length) {
            return false;
        }
        _in.get();
        const auto stored = static_cast<std::streamsize>(*length);
        if (text != nullptr) {
            text->resize(*length);
            _in.read(text->data(), stored);
        } else {
            _in.ignore(stored);
        }
        return static_cast<bool>(_in);
    }

private:
    std::optional<size_t> _bounded(const char* what, bool separated)
    {
        _in >> std::ws;
        if (_in.peek() == '-') {
            ORVIK_THROW(orvik::exception::DataCorrupt, "[%s] negative %s in archive", _recordPath.c_str(), what);
        }
        const std::optional<size_t> value = number<size_t>();
        if (!value) {
            return std::nullopt;
        }
        const size_t left = _left();
        const size_t room = separated && left > 0 ? left - 1 : left;
        if (*value > room) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "[%s] %s[%zu] in archive beyond its remaining [%zu] bytes",
                        _recordPath.c_str(), what, *value, room);
        }
        return value;
    }

    size_t _left()
    {
        if (_in.eof()) {
            return 0;
        }
        const std::streamoff position = _in.tellg();
        return position < 0 ? 0 : _size - static_cast<size_t>(position);
    }

    const size_t _size;
    std::istringstream _in;
    const orvik::Path& _recordPath;
};

// The class information the loader reads before the first object of a class: tracking, version.
bool classInfo(ArchiveWalk& walk)
{
    return walk.number<bool>() && walk.number<unsigned int>();
}

} // namespace

void checkMoveListArchiveBounds(const std::string& text, const orvik::Path& recordPath)
{
    ArchiveWalk walk(text, recordPath);
    std::string signature;
    if (!walk.string(&signature) || signature != ArchiveSignature) {
        return;
    }
    const std::optional<uint_least16_t> libraryVersion = walk.number<uint_least16_t>();
    if (!libraryVersion || !classInfo(walk)) {
        return;
    }
    const std::optional<size_t> count = walk.count();
    if (!count || (*libraryVersion > LastLibraryWithoutItemVersion && !walk.number<unsigned int>())) {
        return;
    }
    for (size_t i = 0; i < *count; ++i) {
        if ((i == 0 && !classInfo(walk)) || !walk.string() || !walk.string() || !walk.number<int>()) {
            return;
        }
    }
}

} // namespace DedupEngine
