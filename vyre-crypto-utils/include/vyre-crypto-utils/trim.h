// Trimming of the texts that go into a request signature.
#pragma once

#include <string>

namespace Utils {

// Removes at both ends the bytes that are white space in the "C" locale (space, \t, \n, \v, \f,
// \r) and the bytes 0x85 and 0xA0; inner bytes are kept.
std::string trim(std::string text);
void trim_(std::string& text);

} // namespace Utils
