/*
 * Fetches header reports from one server with a fixed time zone and computes the dates they should
 * show. ReportOf opens a file there and asks for a report, ValueOf cuts one value from the text,
 * and ZonedDate gives the matching date.
 */
#include "support/header_reports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace tarnwick::test {

ServerProcess& ZonedServer() {
    // POSIX zone strings count westwards, so CST-8 lies eight hours east of UTC.
    static ServerProcess* server = new ServerProcess({}, "", true, {"TZ=CST-8"});  // stopped by the atexit below
    static bool registered = [] {
        std::atexit([] { delete server; });
        return true;
    }();
    (void)registered;
    return *server;
}

std::string ReportOf(const std::string& path, const std::string& interface, int* status) {
    HttpResponse open = ZonedServer().Call("Open", {path});
    EXPECT_EQ(open.status, 200) << open.body;
    HttpResponse r = ZonedServer().Call(interface);
    if (status) *status = r.status;
    return WithoutTimestamp(r.body);
}

std::string ValueOf(const std::string& body, const std::string& key) {
    const std::string at = "\"" + key + "\":";
    auto start = body.find(at);
    if (start == std::string::npos) return "<missing " + key + ">";
    start += at.size();
    if (body[start] == '"') return body.substr(start + 1, body.find('"', start + 1) - start - 1);
    return body.substr(start, body.find_first_of(",}", start) - start);
}

std::string ZonedDate(int64_t seconds) {
    // Shifting first and formatting as UTC keeps the machine's zone out: 0 gives "1970-01-01
    // 08:00:00".
    const time_t shifted = static_cast<time_t>(seconds + kZoneOffsetSeconds);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace tarnwick::test
