// The hexadecimal digits, by value (0 to 15): the one table of them that
// every layer takes its digits from when it writes bytes as hex text.
#pragma once

namespace tarnwick::platform {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace tarnwick::platform
