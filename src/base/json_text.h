#pragma once
// Post-processing for JSON text so it is safe to embed anywhere and matches the
// escaping the server's encoder uses: '<', '>' and '&' become \u003c, \u003e
// and \u0026, and the line separators U+2028 and U+2029 become \u2028 and
// \u2029. The input must be valid JSON text; these characters can then only
// occur inside strings, so a plain substitution is exact.
#include <string>
#include <string_view>

namespace base {

std::string escapeJsonHtml(std::string_view json);

}  // namespace base
