/*
 * Turns the bytes of a manifest resource into report text and the fields picked out of its XML.
 * The leading bytes choose an encoding row, which decides how the bytes are trimmed, how the text
 * is converted and which encoding name expat is given. Expat then reads the trimmed body in
 * pieces, and its callbacks reach one ManifestParse, which tracks the open elements and fills the
 * record. A parse error is stored beside the fields gathered so far, while running out of memory
 * is thrown.
 */
#include "triage/manifest_walk.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/codepage.h"
#include "triage/resource_leaves.h"

namespace tarnwick {
namespace {

using namespace std::string_view_literals;

// XML_Parse takes its length as an int, so the body is handed over in pieces of 1 MiB at most.
constexpr size_t kParseChunk = size_t{1} << 20;

struct Encoding {
    std::string_view mark;  // the leading bytes that show it
    const char* name;       // the name given to expat
    const char* text;       // as the report shows it
    size_t unit;            // bytes per code unit
    // True where the bytes are part of the document itself, such as the "<" that opens UTF-16 text
    // without a mark; removing them would break the XML.
    bool keep_mark;         // the leading bytes belong to the text
};

// First match wins.
constexpr Encoding kEncodings[] = {
    {"\xEF\xBB\xBF"sv, "UTF-8", "UTF-8 (byte order mark)", 1, false},
    {"\xFF\xFE"sv, "UTF-16LE", "UTF-16LE (byte order mark)", 2, false},
    {"\xFE\xFF"sv, "UTF-16BE", "UTF-16BE (byte order mark)", 2, false},
    {"<\0"sv, "UTF-16LE", "UTF-16LE (no byte order mark)", 2, true},
    {""sv, "UTF-8", "UTF-8", 1, true},
};

// substr stops at the end of the input, so a resource shorter than a mark is compared as it is and
// does not match it. The result refers to the static table and may be kept.
const Encoding& DetectEncoding(std::string_view bytes) {
    for (const Encoding& encoding : kEncodings)
        if (bytes.substr(0, encoding.mark.size()) == encoding.mark) return encoding;
    // The last row doubles as the fallback, so a new encoding belongs above it.
    return kEncodings[std::size(kEncodings) - 1];
}

// The text without the byte order mark and without trailing zero units.
std::string_view Body(std::string_view bytes, const Encoding& encoding) {
    // The row was chosen because the bytes start with its mark, so there is enough to remove.
    if (!encoding.keep_mark) bytes.remove_prefix(encoding.mark.size());
    // Whole units are removed, not single bytes: UTF-16LE text ending in 3E 00 00 00 loses one
    // zero unit and keeps 3E 00, the ">". Zeros left behind the root element would make expat
    // report an error.
    while (bytes.size() >= encoding.unit &&
           bytes.substr(bytes.size() - encoding.unit).find_first_not_of('\0') == std::string_view::npos)
        bytes.remove_suffix(encoding.unit);
    return bytes;
}

// Serves the report's text only; expat gets the body in its original byte order.
std::string Cp936Text(std::string_view body, const Encoding& encoding) {
    if (encoding.unit == 1) return platform::Utf8ToCp936(std::string(body));
    if (std::strcmp(encoding.name, "UTF-16BE") != 0) return Utf16Text(body);
    // Swaps a copy, since the view's bytes belong to the caller. The pair 00 3C becomes 3C 00, and
    // a lone last byte is left where it is.
    std::string swapped(body);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return Utf16Text(swapped);
}

// The parser is created without namespace handling, so names arrive with their prefix:
// "asmv3:windowsSettings" becomes "windowsSettings". Elements are therefore matched whatever their
// namespace.
std::string_view LocalName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expat passes names and values to the callbacks as UTF-8, whatever the encoding of the document.
std::string Text(const XML_Char* utf8) { return platform::Utf8ToCp936(utf8); }

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Blank text is settled here, because the substr below needs a valid first position.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The elements whose text is a field.
struct TextField {
    std::string_view element;
    // A pointer to member lets OnStart and OnEnd fill any of these fields with the same code;
    // another text field needs just a row.
    std::optional<std::string> ManifestRecord::*field;
};
constexpr TextField kTextFields[] = {
    {"dpiAware"sv, &ManifestRecord::dpi_aware},
    {"dpiAwareness"sv, &ManifestRecord::dpi_awareness},
    {"longPathAware"sv, &ManifestRecord::long_path_aware},
};

// Expat calls plain functions with a user pointer, so the static callbacks cast it back to this
// object. The object and the record it refers to must outlive the parse.
class ManifestParse {
public:
    explicit ManifestParse(ManifestRecord& record) : record_(record) {}

    static void XMLCALL Start(void* self, const XML_Char* name, const XML_Char** attributes) {
        static_cast<ManifestParse*>(self)->OnStart(name, attributes);
    }
    static void XMLCALL End(void* self, const XML_Char*) { static_cast<ManifestParse*>(self)->OnEnd(); }
    // Expat may deliver one run of text in several calls, and the text is not zero-terminated, so
    // the pieces are appended by length until OnEnd closes the field.
    static void XMLCALL Characters(void* self, const XML_Char* text, int length) {
        ManifestParse& parse = *static_cast<ManifestParse*>(self);
        if (parse.text_field_) parse.text_.append(text, static_cast<size_t>(length));
    }
    // Stops at the first entity declaration, before the document can use the entity, so nested
    // entities cannot blow the text up. The flag is kept because expat's own error code would only
    // say that parsing was aborted.
    static void XMLCALL EntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
        ManifestParse& parse = *static_cast<ManifestParse*>(self);
        parse.entity_refused_ = true;
        XML_StopParser(parse.parser_, XML_FALSE);
    }

    XML_Parser parser_ = nullptr;
    bool entity_refused_ = false;

private:
    void OnStart(std::string_view name, const XML_Char** attributes) {
        const std::string_view local = LocalName(name);
        const std::string_view parent = path_.empty() ? std::string_view() : std::string_view(path_.back());
        path_.emplace_back(local);
        if (local == "assemblyIdentity") {
            const AssemblyIdentity identity = Identity(attributes);
            if (parent == "dependentAssembly") {
                record_.dependencies.push_back(identity);
            } else if (path_.size() == 2 && !record_.identity) {
                // The element is already on the path, so a size of 2 means it sits directly under
                // the root. The first such identity is kept.
                record_.identity = identity;
            }
        } else if (local == "requestedExecutionLevel" && !record_.execution_level) {
            // Stored even when the attribute is absent, which marks the element as seen: level and
            // uiAccess thus come from the same, first element.
            record_.execution_level = Attribute(attributes, "level").value_or("");
            record_.ui_access = Attribute(attributes, "uiAccess");
        } else if (local == "supportedOS") {
            // An element without an Id still adds an entry, so the count matches the elements met.
            record_.supported_os.push_back(Attribute(attributes, "Id").value_or(""));
        } else {
            for (const TextField& field : kTextFields)
                if (local == field.element && !(record_.*field.field)) {
                    text_field_ = &field;
                    // The depth includes this element and lets OnEnd recognise its end tag.
                    text_depth_ = path_.size();
                    text_.clear();
                }
        }
    }

    void OnEnd() {
        // Checked before the pop, while the path still holds the closing element. With a field
        // opened at depth 4, a child ends at size 5 and is passed over; the field itself ends at
        // size 4.
        if (text_field_ && path_.size() == text_depth_) {
            record_.*text_field_->field = Text(Trimmed(text_).c_str());
            text_field_ = nullptr;
        }
        path_.pop_back();
    }

    static std::optional<std::string> Attribute(const XML_Char** attributes, std::string_view wanted) {
        // Names and values alternate and a null name ends the array, hence the step of 2.
        for (size_t i = 0; attributes[i]; i += 2)
            if (LocalName(attributes[i]) == wanted) return Text(attributes[i + 1]);
        return std::nullopt;
    }

    static AssemblyIdentity Identity(const XML_Char** attributes) {
        AssemblyIdentity identity;
        identity.type = Attribute(attributes, "type").value_or("");
        identity.name = Attribute(attributes, "name").value_or("");
        identity.version = Attribute(attributes, "version").value_or("");
        identity.processor_architecture = Attribute(attributes, "processorArchitecture").value_or("");
        identity.public_key_token = Attribute(attributes, "publicKeyToken").value_or("");
        identity.language = Attribute(attributes, "language").value_or("");
        return identity;
    }

    ManifestRecord& record_;
    std::vector<std::string> path_;  // local names from the root down
    const TextField* text_field_ = nullptr;
    size_t text_depth_ = 0;
    std::string text_;
};

// XML_Parser is itself a pointer to XML_ParserStruct, so the unique_ptr holds the struct type and
// needs this deleter.
struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

ManifestRecord ReadManifest(std::string_view bytes) {
    ManifestRecord record;
    const Encoding& encoding = DetectEncoding(bytes);
    const std::string_view body = Body(bytes, encoding);
    record.encoding = encoding.text;
    record.text = Cp936Text(body, encoding);

    // A name given here overrides the encoding the XML declaration states, so the parse agrees
    // with the text conversion above.
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(encoding.name));
    if (!parser) throw std::bad_alloc();
    ManifestParse parse(record);
    parse.parser_ = parser.get();
    XML_SetUserData(parser.get(), &parse);
    XML_SetElementHandler(parser.get(), ManifestParse::Start, ManifestParse::End);
    XML_SetCharacterDataHandler(parser.get(), ManifestParse::Characters);
    XML_SetEntityDeclHandler(parser.get(), ManifestParse::EntityDeclaration);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    size_t at = 0;
    XML_Status status = XML_STATUS_OK;
    // The body runs at least once, so an empty manifest still gets a final call and is reported as
    // an error. A body of 2.5 MiB takes three calls, and only the third is marked final.
    do {
        const size_t length = std::min(kParseChunk, body.size() - at);
        status = XML_Parse(parser.get(), body.data() + at, static_cast<int>(length), at + length == body.size());
        at += length;
    } while (status == XML_STATUS_OK && at < body.size());
    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser.get());
        // Lack of memory says nothing about the manifest, so it is not recorded as a parse error.
        if (code == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
        ManifestError error;
        error.reason = parse.entity_refused_ ? kEntityRefusedText : XML_ErrorString(code);
        // Expat counts lines from 1 but columns from 0.
        error.line = XML_GetCurrentLineNumber(parser.get());
        error.column = XML_GetCurrentColumnNumber(parser.get());
        record.error = error;
    }
    return record;
}

}  // namespace tarnwick
