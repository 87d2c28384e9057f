// Windows: the system's UTF-16 text and the tool's own UTF-8, one into the
// other.
#pragma once

#include <string>

// UTF-16 to UTF-8; an unpaired surrogate, which Windows allows in a name,
// is kept as its own three-byte form so the name survives the round trip.
std::string to_utf8(const wchar_t* text);

// The inverse of to_utf8.
std::wstring to_utf16(const std::string& text);
