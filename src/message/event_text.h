// The escaping of text in EVENT records (event.h), and its inverse.
//
//   &  <  >  "             &amp;  &lt;  &gt;  &quot;   (content and attributes)
//   line feed (U+000A)     <br> in content, &#10; in attributes
//   every other control    &#N; with N the code point in decimal: U+0000 to
//   character but tab,     U+001F but U+0009 (carriage return: &#13;),
//   and U+2028, U+2029     U+007F, U+0080 to U+009F (next line: &#133;),
//                          line and paragraph separator (&#8232;, &#8233;)
//
// Tabs and every other character pass unchanged. "&" is escaped too, so an
// entity already in the text comes out escaped again, and the escaping is
// undone by replacing "<br>" with a line feed (content only) and then
// decoding the XML entities (&#N; and the four named ones) once.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The escaping of an attribute value and of a record's content (above).
std::string escape_attribute(std::string_view s);
std::string escape_content(std::string_view s);
// True when the text holds a character that the escaping turns into "<br>"
// or "&#N;": a control character other than tab, U+2028 or U+2029.
bool has_control_characters(std::string_view s);
// Decodes the entities and line breaks of EVENT text: &amp; &lt; &gt; &quot;
// &apos;, numeric character references (decimal, or hex after "x") and
// <br>. Anything else, an unknown or malformed entity included, stays as it is.
std::string unescape_event_text(std::string_view s);

}  // namespace vesk
