#pragma once

#include "orvik/fmt/json.h"
#include "orvik/fmt/text.h"
