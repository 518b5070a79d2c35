// A JSON array written directly as compact text.
//
// The file content tools can answer with millions of array elements (one per
// dump line, match or instruction). Building them as a cJSON tree would take
// many times the size of the reply; instead the array is written as text,
// byte for byte as cJSON would print it, and attached as one raw item.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The largest array text a reply may carry. A report whose array would grow
// past it fails as an allocation failure (std::bad_alloc) instead of taking
// the server's memory.
constexpr size_t kMaxArrayTextBytes = size_t{512} << 20;

class JsonArrayText {
public:
    explicit JsonArrayText(size_t budget = kMaxArrayTextBytes);

    void BeginObject();
    void EndObject();  // checks the budget
    void BeginArray();
    void EndArray();
    void Key(std::string_view key);
    void String(std::string_view text);
    void Number(double value);

    // Closes the outer array and hands it over as a raw cJSON item (owned by
    // the caller); throws std::bad_alloc when it cannot be created.
    cJSON* Finish();

    const std::string& text() const { return text_; }

private:
    void Separate();

    std::string text_;
    size_t budget_;
    bool need_comma_ = false;
};

// Appends `value` as cJSON prints a number, and `text` as cJSON prints a string.
void AppendJsonNumber(std::string& out, double value);
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tarnwick
