// Fixed texts that leave the program in code page 936 (GBK).
//
// Every text with Chinese characters or full-width punctuation is kept here,
// as the code-page-936 bytes it is sent as. Texts elsewhere are composed from
// ASCII and these macros by literal concatenation, for example
//   "DIR64" CP936_LPAREN "64 bit" CP936_RPAREN
// The table at the end lists each entry with its UTF-8 form; a unit test
// converts the UTF-8 form and compares the bytes.
#pragma once

// Full-width punctuation.
#define CP936_LPAREN "\xA3\xA8"  // （
#define CP936_RPAREN "\xA3\xA9"  // ）
#define CP936_COLON "\xA3\xBA"   // ：
#define CP936_COMMA "\xA3\xAC"   // ，
#define CP936_ARROW "\xA1\xFA"   // →
#define CP936_GE "\xA1\xDD"      // ≥

// Console banner labels.
#define CP936_LABEL_BUILD_DATE "[\xB1\xE0\xD2\xEB\xC8\xD5\xC6\xDA]"  // [编译日期]
#define CP936_LABEL_FORMAT "[\xBD\xE2\xCE\xF6\xB8\xF1\xCA\xBD]"      // [解析格式]
#define CP936_LABEL_VERSION "[\xB5\xB1\xC7\xB0\xB0\xE6\xB1\xBE]"     // [当前版本]
#define CP936_LABEL_WEBSITE "[\xB9\xD9\xB7\xBD\xCD\xF8\xD5\xBE]"     // [官方网站]
#define CP936_LABEL_LISTEN "[\xBC\xE0\xCC\xFD\xB5\xD8\xD6\xB7]"      // [监听地址]

// Report texts.
#define CP936_UNKNOWN_SUBSYSTEM "\xCE\xB4\xD6\xAA\xD7\xD3\xCF\xB5\xCD\xB3"  // 未知子系统

namespace tarnwick::cp936 {

struct TextEntry {
    const char* name;
    const char* utf8;
    const char* bytes;
};

// Add a line here for every macro above.
inline constexpr TextEntry kTexts[] = {
    {"LPAREN", "\xEF\xBC\x88", CP936_LPAREN},
    {"RPAREN", "\xEF\xBC\x89", CP936_RPAREN},
    {"COLON", "\xEF\xBC\x9A", CP936_COLON},
    {"COMMA", "\xEF\xBC\x8C", CP936_COMMA},
    {"ARROW", "\xE2\x86\x92", CP936_ARROW},
    {"GE", "\xE2\x89\xA5", CP936_GE},
    {"LABEL_BUILD_DATE", "[\xE7\xBC\x96\xE8\xAF\x91\xE6\x97\xA5\xE6\x9C\x9F]", CP936_LABEL_BUILD_DATE},
    {"LABEL_FORMAT", "[\xE8\xA7\xA3\xE6\x9E\x90\xE6\xA0\xBC\xE5\xBC\x8F]", CP936_LABEL_FORMAT},
    {"LABEL_VERSION", "[\xE5\xBD\x93\xE5\x89\x8D\xE7\x89\x88\xE6\x9C\xAC]", CP936_LABEL_VERSION},
    {"LABEL_WEBSITE", "[\xE5\xAE\x98\xE6\x96\xB9\xE7\xBD\x91\xE7\xAB\x99]", CP936_LABEL_WEBSITE},
    {"LABEL_LISTEN", "[\xE7\x9B\x91\xE5\x90\xAC\xE5\x9C\xB0\xE5\x9D\x80]", CP936_LABEL_LISTEN},
    {"UNKNOWN_SUBSYSTEM", "\xE6\x9C\xAA\xE7\x9F\xA5\xE5\xAD\x90\xE7\xB3\xBB\xE7\xBB\x9F", CP936_UNKNOWN_SUBSYSTEM},
};

}  // namespace tarnwick::cp936
