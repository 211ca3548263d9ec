/*
 * Looks up message texts by id and turns them into formats whose only marker is %s. The table is
 * built once from the rows; getFormat() rewrites a copy of a text in three passes, and render()
 * fills the markers in order.
 */
#include "perenna-backup-service/platform/linux-str-table.h"

#include "platform/linux-str-table-rows.h"

namespace LinuxStrTable {

namespace {

void replaceNamedPlaceholders(std::string& text)
{
    for (;;) {
        const size_t open = text.find('{');
        const size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos) {
            return;
        }
        text.replace(open, close - open + 1, "%s");
    }
}

// Counts up from 1 and stops at the first number not found: "%1 of %2" becomes "%s of %s".
void replaceNumberedMarkers(std::string& text)
{
    for (int number = 1;; ++number) {
        const size_t at = text.find("%" + std::to_string(number));
        if (at == std::string::npos) {
            return;
        }
        text.replace(at, 1 + std::to_string(number).size(), "%s");
    }
}

// Must run last, since it looks for %s inside tags: "<a href={url}>here</a>" arrives as "<a
// href=%s>here</a>" and becomes "%s here".
void replaceTags(std::string& text)
{
    for (;;) {
        const size_t open = text.find('<');
        const size_t close = open == std::string::npos ? open : text.find('>', open);
        if (close == std::string::npos) {
            return;
        }
        const bool marked = text.substr(open, close - open + 1).find("%s") != std::string::npos;
        text.replace(open, close - open + 1, marked ? "%s " : "");
    }
}

} // namespace

Table build()
{
    Table table;
    for (const LinuxStrTableRow& row : linuxStrTableRows()) {
        table.emplace(static_cast<StringID>(row.id), row.text);
    }
    return table;
}

const Table& getTable()
{
    // Built on first use; C++ makes this initialisation safe across threads.
    static const Table table = build();
    return table;
}

std::string getString(const Table& table, StringID id)
{
    const auto found = table.find(id);
    return found == table.end() ? std::string() : found->second;
}

std::string getFormat(StringID id)
{
    std::string text = getString(getTable(), id);
    replaceNamedPlaceholders(text);
    replaceNumberedMarkers(text);
    replaceTags(text);
    return text;
}

// Markers without an argument vanish and surplus arguments are ignored: "%s and %s" with only "a"
// gives "a and ".
std::string render(const std::string& format, const std::vector<std::string>& arguments)
{
    std::string out;
    size_t next = 0;
    for (size_t at = 0; at < format.size(); ++at) {
        if (format.compare(at, 2, "%s") == 0) {
            if (next < arguments.size()) {
                out += arguments[next];
            }
            ++next;
            // Steps over the 's' of the marker.
            ++at;
        } else {
            out.push_back(format[at]);
        }
    }
    return out;
}

} // namespace LinuxStrTable
