// Code page 936 through iconv.
#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {
namespace {

// One converter per thread, from UTF-32LE code points to CP936.
class CodePointConverter {
public:
    CodePointConverter() : cd_(iconv_open("CP936", "UTF-32LE")) {}
    ~CodePointConverter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    // A copy would close the same iconv descriptor twice.
    CodePointConverter(const CodePointConverter&) = delete;
    CodePointConverter& operator=(const CodePointConverter&) = delete;

    void Append(uint32_t code_point, std::string& out) {
        // ASCII has the same bytes in code page 936, so it skips iconv and still works when the
        // converter could not be opened.
        if (code_point < 0x80) {
            out.push_back(static_cast<char>(code_point));
            return;
        }
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            out.push_back('?');
            return;
        }
        // The bytes are laid out by hand in little-endian order to match "UTF-32LE" whatever the
        // machine's own byte order.
        unsigned char in[4] = {static_cast<unsigned char>(code_point), static_cast<unsigned char>(code_point >> 8),
                               static_cast<unsigned char>(code_point >> 16), static_cast<unsigned char>(code_point >> 24)};
        char buffer[8];
        char* in_ptr = reinterpret_cast<char*>(in);
        size_t in_left = sizeof in;
        char* out_ptr = buffer;
        size_t out_left = sizeof buffer;
        // Puts the descriptor back in its initial state, so a character that failed earlier cannot
        // affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1) || in_left != 0) {
            out.push_back('?');
            return;
        }
        out.append(buffer, static_cast<size_t>(out_ptr - buffer));
    }

private:
    // Holds (iconv_t)-1 when iconv_open failed; Append then writes "?" for each character beyond
    // ASCII.
    iconv_t cd_;
};

// An iconv descriptor carries conversion state and must not be used by two threads at once, hence
// one per thread, opened on first use.
CodePointConverter& Converter() {
    thread_local CodePointConverter converter;
    return converter;
}

}  // namespace

std::string Utf16ToCp936(const uint16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    CodePointConverter& converter = Converter();
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i consumes the
            // low half, so a pair yields one "?" and not two.
            uint32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
            converter.Append(cp, out);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out.push_back('?');
        } else {
            converter.Append(unit, out);
        }
    }
    return out;
}

std::string ConsoleText(const std::string& cp936) {
    // The locale's character set, read without changing the program's own
    // locale (the reports depend on the "C" locale's character classes).
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return cp936;
    // Copied into a string because the returned text may become invalid once the locale is freed.
    const std::string charset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    if (charset.empty() || charset == "GBK" || charset == "CP936" || charset == "GB2312" || charset == "GB18030")
        return cp936;  // the terminal shows the stored bytes already (GB18030 contains code page 936)
    const iconv_t cd = iconv_open(charset.c_str(), "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) return cp936;
    // Four bytes of output for each input byte, plus a little for a prefix such as a byte order
    // mark; if it were still too small, iconv would fail and the stored bytes be returned.
    std::string out(cp936.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(cp936.data());
    size_t in_left = cp936.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    const size_t converted = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (converted == static_cast<size_t>(-1) || in_left != 0) return cp936;  // not every character fits
    // out_left counts the unused tail, so this trims the buffer to the bytes written.
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace tarnwick::platform
