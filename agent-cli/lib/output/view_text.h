// Texts of the summary and certificate views, made from what the manager sent.
#pragma once

#include <json/value.h>

#include <string>

// The schedule of a plan task in words; empty for a schedule without a run time.
std::string scheduleText(const Json::Value& task);
// The backup scope of a plan task in words.
std::string scopeText(const Json::Value& task);
// A certificate date ("%b %d %H:%M:%S %Y") as "%Y-%m-%d"; a text of another form unchanged.
std::string certificateDate(const std::string& text);
// `text` without any terminal clipboard-write sequence (ESC "]52;c;"), also those that a removal forms.
std::string stripTerminalEscapes(std::string text);
// stripTerminalEscapes on every string inside `value`.
void sanitizeJson(Json::Value& value);
