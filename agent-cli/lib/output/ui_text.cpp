#include "output/ui_text.h"

#include "perenna-backup-service/platform/linux-str-table.h"

namespace ui {

std::string format(int id)
{
    return LinuxStrTable::getFormat(static_cast<LinuxStrTable::StringID>(id));
}

std::string text(int id, const std::vector<std::string>& arguments)
{
    return LinuxStrTable::render(format(id), arguments);
}

} // namespace ui
