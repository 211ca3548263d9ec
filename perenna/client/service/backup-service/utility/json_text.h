// One-line JSON texts of the stored and exchanged records. Every stored or compared text is written with the same
// compact writer, members sorted and no white space, so equal values give equal texts.
#pragma once

#include <json/value.h>

#include <string>

std::string jsonToString(const Json::Value& value);
// Null, with an error line, when the text does not parse (the empty text included); comments are dropped.
Json::Value parseJson(const std::string& text);
// Null, without a log line, when the text does not parse.
Json::Value parseJsonOrNull(const std::string& text);
// False, without a log line and with `out` null, when the text does not parse; tells the text "null" from no JSON.
bool tryParseJson(const std::string& text, Json::Value& out);
