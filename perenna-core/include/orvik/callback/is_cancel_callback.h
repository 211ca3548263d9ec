// The callback with which a long operation asks whether to give up.
#pragma once

#include <functional>

namespace orvik {

// Asked before each step of an operation the caller may abandon; true abandons it.
using IsCancelCB = std::function<bool()>;

} // namespace orvik
