// How wide text is on a terminal, for the aligned tables of the read-only
// views. The measure comes from a maintained Unicode library (utf8proc on
// POSIX builds); a platform without it provides this module on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// Terminal columns the UTF-8 text takes: wide (East Asian) characters count
// two, combining marks and other zero-width characters none. Control
// characters and bytes that are not valid UTF-8 count one column each, as
// fit_columns shows them.
size_t display_width(std::string_view text);

// The text on one line in at most max_columns columns: line feeds, tabs and
// other control characters become blanks, and a text that does not fit is
// cut at a character boundary and ends with "…".
std::string fit_columns(std::string_view text, size_t max_columns);

}  // namespace vesk
