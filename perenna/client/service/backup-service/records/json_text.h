// JSON texts of the stored and exchanged records, and the one place where the service builds a JSON writer. Every
// stored or compared text of the compact layout is written with the same writer, members sorted and no white space, so
// equal values give equal texts.
#pragma once

#include <json/value.h>

#include <string>

enum class JsonLayout {
    // One line, no white space.
    Compact,
    // The writer's default: a member a line, tab indented, no final line feed (the snapshot table's database
    // columns keep it).
    Tabbed,
    // Three-space indented with a final line feed, short arrays on one line: the texts written for people to read.
    Styled,
};

std::string jsonToString(const Json::Value& value, JsonLayout layout = JsonLayout::Compact);
// Null, with an error line, when the text does not parse (the empty text included); comments are dropped.
Json::Value parseJson(const std::string& text);
// Null, without a log line, when the text does not parse.
Json::Value parseJsonOrNull(const std::string& text);
// False, without a log line and with `out` null, when the text does not parse; tells the text "null" from no JSON.
bool tryParseJson(const std::string& text, Json::Value& out);
