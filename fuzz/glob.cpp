// The glob matcher, fed a pattern and a path (split at the first line feed).
// Matching ends quickly whatever the pattern (the fuzzer's time limit catches
// a slow one); a path without special characters matches itself, and "**"
// matches every path.
#include "base/glob.h"
#include "base/quote.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::size_t nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const base::Glob glob(pattern);
  (void)glob.match(path);
  fuzz::check(base::Glob("**").match(path), fmt::format("** does not match {}", base::quote(path)));
  if (path.find_first_of("*?[]{}\\") == std::string_view::npos) {
    fuzz::check(base::Glob(path).match(path), fmt::format("{} does not match itself", base::quote(path)));
  }
  return 0;
}
