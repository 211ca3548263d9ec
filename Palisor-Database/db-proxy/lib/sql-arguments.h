#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// The one checker of the text arguments of the statement templates. Each function returns the text to put in place
// of the template's "%s", or throws InvalidArgument naming the rejected text; nothing reaches the database then.
namespace sqlarguments {

// Between single quotes: every apostrophe doubled; a NUL is refused.
std::string literal(const std::string& text);
// A bare name: 1 to 128 characters, an ASCII letter first, then letters, digits, '_', '$' or '#'.
std::string identifier(const std::string& text);
// Between double quotes: 1 to 128 characters, neither a double quote nor a NUL.
std::string quotedIdentifier(const std::string& text);
// One of the fixed words the operation allows.
std::string keyword(const std::string& text, std::initializer_list<const char*> allowed);
// Each path quoted as a literal, joined with ", ".
std::string pathList(const std::vector<std::string>& paths);
// A parameter name, bare or already between double quotes.
std::string parameterName(const std::string& text);
// A parameter value, between single quotes (its inside as a literal) or bare: a name or an unsigned number.
std::string parameterValue(const std::string& text);

} // namespace sqlarguments
