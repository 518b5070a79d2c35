// Helpers for the header report tests.
#pragma once

#include <cstdint>
#include <string>

#include "support/server_process.h"

namespace tarnwick::test {

// The server of a header report test, run in a fixed time zone eight hours
// east of UTC with no daylight saving, so local dates do not depend on the
// machine.
constexpr int64_t kZoneOffsetSeconds = 8 * 3600;
ServerProcess& ZonedServer();

// Opens `path` on the zoned server (expects success) and returns the reply
// body of `interface` without its timestamp.
std::string ReportOf(const std::string& path, const std::string& interface, int* status = nullptr);

// {"status":<status>,"result":<result>}

// The value of the first member named `key` in a reply body: a string's
// bytes without quotes (no escapes expected), or a number/literal's text.
std::string ValueOf(const std::string& body, const std::string& key);

// "YYYY-MM-DD hh:mm:ss" of `seconds` in the zoned server's time zone.
std::string ZonedDate(int64_t seconds);

}  // namespace tarnwick::test
