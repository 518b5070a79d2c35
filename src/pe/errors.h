// The one exception family of the layers below the handler frame.
//
// "Absent" is never an exception: a lookup that may find nothing returns an
// empty std::optional. What is thrown is a failure that ends a report:
//   ReportError    a fixed text (a malformed structure, a failed step);
//   OutsideFile    a structure that runs past the end of the file;
//   LimitExceeded  a bound on the work or the size of a reply was reached.
// The handler frame turns each into the reply's "error" text: its own text,
// and the fixed truncated-structure text for OutsideFile.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace tarnwick {

class ReportError : public std::exception {
public:
    explicit ReportError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A structure that a report needs lies (partly) outside the file.
class OutsideFile : public ReportError {
public:
    OutsideFile(std::string structure, uint64_t offset, uint64_t length, uint64_t file_size)
        : ReportError(std::move(structure)), offset_(offset), length_(length), file_size_(file_size) {}
    std::string structure() const { return what(); }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
    uint64_t file_size() const { return file_size_; }

private:
    uint64_t offset_;
    uint64_t length_;
    uint64_t file_size_;
};

// The client-facing text for an OutsideFile failure:
// "Truncated PE structure: <what> at file offset 0x... needs N bytes, file size is M"
std::string OutsideFileText(const OutsideFile& failure);

// A bound was reached. Without a text the reply says what an allocation
// failure of the same report says.
class LimitExceeded : public ReportError {
public:
    explicit LimitExceeded(std::string text) : ReportError(std::move(text)) {}
};

}  // namespace tarnwick
