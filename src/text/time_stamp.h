// Calendar texts of PE time stamps (seconds since 1970-01-01 00:00:00 UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// "YYYY-MM-DD hh:mm:ss" of the stamp in UTC. Any 32-bit stamp converts
// (0xFFFFFFFF is 2106-02-07 06:28:15).
std::string FormatUtcStamp(uint32_t seconds);

// The same layout in the server's local time zone, for any time in seconds
// since the same start (a PE time stamp or a file time); empty when the
// system cannot break the time down.
std::optional<std::string> FormatLocalStamp(int64_t seconds);

}  // namespace tarnwick
