// The client's words, taken from the UI message table by id.
#pragma once

#include <string>
#include <vector>

namespace ui {

// The text of `id` with its placeholders as "%s" markers.
std::string format(int id);
// The text of `id` with its markers filled by `arguments` in their order in the text.
std::string text(int id, const std::vector<std::string>& arguments = {});

} // namespace ui
