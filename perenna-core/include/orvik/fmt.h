// Text and JSON formatting of values, in one include.
#pragma once

#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"
