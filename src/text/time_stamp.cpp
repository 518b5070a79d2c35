/*
 * Splits a count of seconds into calendar fields and prints them through one shared layout, so UTC
 * and local texts look alike. The UTC fields are computed here with <chrono>; the local ones come
 * from the platform layer, whose failure is passed on as an empty result.
 */
#include "text/time_stamp.h"

#include "platform/file_info.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnwick {
namespace {

std::string Layout(long long year, unsigned month, unsigned day, long long hours, long long minutes,
                   long long seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld", year, month, day, hours, minutes,
                  seconds);
    return text;
}

}  // namespace

std::string FormatUtcStamp(uint32_t seconds) {
    using namespace std::chrono;
    const sys_seconds stamp{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(stamp);
    const year_month_day date{day};
    // Seconds since midnight, 0 to 86399: 0xFFFFFFFF leaves 23295, which is 06:28:15.
    const long long in_day = (stamp - day).count();
    return Layout(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), in_day / 3600, in_day / 60 % 60, in_day % 60);
}

std::optional<std::string> FormatLocalStamp(int64_t seconds) {
    const auto local = platform::LocalTime(seconds);
    if (!local) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0; the LL constant makes the year sum 64 bits wide.
    return Layout(local->tm_year + 1900LL, static_cast<unsigned>(local->tm_mon + 1),
                  static_cast<unsigned>(local->tm_mday), local->tm_hour, local->tm_min, local->tm_sec);
}

}  // namespace tarnwick
