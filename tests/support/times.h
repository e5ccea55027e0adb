#pragma once
// Time texts for test data.
#include <string>

namespace support {

// An RFC 3339 UTC time `seconds` from now (negative: in the past), to the second.
std::string rfc3339FromNow(long long seconds);

}  // namespace support
