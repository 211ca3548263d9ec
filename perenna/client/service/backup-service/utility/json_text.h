// One-line JSON texts of the stored records. Every stored or compared text is written with the same compact
// writer, members sorted and no white space, so equal values give equal texts.
#pragma once

#include <json/value.h>

#include <string>

std::string jsonToString(const Json::Value& value);
// Null, with an error line, when the text does not parse (the empty text included).
Json::Value parseJson(const std::string& text);
// Null, without a log line, when the text does not parse.
Json::Value parseJsonOrNull(const std::string& text);
