// Windows: the system's UTF-16 text and the tool's own UTF-8, one into the
// other.
#pragma once

#include <string>

// UTF-16 to UTF-8; an unpaired surrogate, which Windows allows in a name,
// is kept as its own three-byte form so the name survives the round trip.
std::string to_utf8(const wchar_t* text);

// The inverse of to_utf8.
std::wstring to_utf16(const std::string& text);

// Puts text (UTF-8) into out from out[at], as to_utf16 would, as far as
// room units go, allocating nothing; where the text in out now ends.
size_t append_utf16(const char* text, wchar_t* out, size_t at, size_t room);
