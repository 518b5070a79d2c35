// Code page 936 through the system's conversion.
#include "platform/codepage.h"

#include <windows.h>

namespace tarnwick::platform {
namespace {

constexpr UINT kCodePage = 936;

bool IsSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The system maps the Private Use Area to the user-defined rows of the code
// page; we send "?" for those, as for every other character the code page
// has no standard byte sequence for.
bool IsPrivateUse(uint16_t unit) { return unit >= 0xE000 && unit <= 0xF8FF; }

void AppendRun(const uint16_t* units, size_t count, std::string& out) {
    if (count == 0) return;
    const auto* wide = reinterpret_cast<const wchar_t*>(units);
    const int length = static_cast<int>(count);
    const int needed = WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        out.append(count, '?');
        return;
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(needed));
    WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, wide, length, out.data() + at, needed, nullptr, nullptr);
}

}  // namespace

std::string Utf16ToCp936(const uint16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    // Runs of ordinary characters go to the system in one call; a surrogate
    // pair (outside the code page), a lone surrogate or a private-use
    // character becomes one "?".
    size_t run = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t unit = units[i];
        if (!IsSurrogate(unit) && !IsPrivateUse(unit)) continue;
        AppendRun(units + run, i - run, out);
        out.push_back('?');
        if (unit <= 0xDBFF && unit >= 0xD800 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) ++i;
        run = i + 1;
    }
    AppendRun(units + run, count - run, out);
    return out;
}

// The Windows console shows code page 936 as stored.
std::string ConsoleText(const std::string& cp936) { return cp936; }

}  // namespace tarnwick::platform
