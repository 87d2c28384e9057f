// Windows: UTF-16 and UTF-8 by hand, so that a name holding half a
// surrogate pair, which the system's own conversions refuse or replace,
// still comes back as it went.
#include "windows_text.h"

std::string to_utf8(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) {
    unsigned code = static_cast<unsigned>(*text);
    // At the last unit text[1] is the terminating zero, so looking ahead stays inside the string
    // and a lone half falls through to the three-byte form. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600.
    if (code >= 0xD800 && code < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(text[1]) - 0xDC00);
      ++text;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::wstring to_utf16(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload: five bits with one byte to follow, four with two,
    // three with three.
    unsigned code = extra == 0 ? lead : lead & (0x3F >> extra);
    // The bound on i + k keeps a sequence cut off by the end of the text from reading past it.
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    // Undoes the joining in to_utf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
    // D83D and lower ten 0x200 give DE00. A lone surrogate is below 0x10000 and goes out as one
    // unit.
    if (code >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code);
    }
  }
  return out;
}
