/*
 * Builds cJSON trees node by node, turning cJSON's null and false returns into std::bad_alloc. A
 * new node goes through Checked, then AddItem or Append hands it to its parent, which owns it from
 * then on. Pointers returned for nested objects and arrays are therefore borrowed, while a
 * NewObject result belongs to the caller. Members added before a throw stay in the tree, so the
 * root's owner must still free it.
 */
#include "frame/json_out.h"

#include <new>

#include "text/numbers.h"

namespace tarnwick {
namespace {

cJSON* Checked(cJSON* item) {
    if (!item) throw std::bad_alloc();
    return item;
}

// The returned string must outlive the call its c_str() is passed to; as a temporary in the
// argument it does, and cJSON copies the key.
std::string Key(std::string_view stem, const char* suffix) {
    std::string key(stem);
    key += suffix;
    return key;
}

}  // namespace

cJSON* NewObject() { return Checked(cJSON_CreateObject()); }

// Takes over `child` even on failure: cJSON leaves a refused item unowned, so it would leak if not
// deleted before the throw.
void AddItem(cJSON* object, const char* key, cJSON* child) {
    if (!cJSON_AddItemToObject(object, key, child)) {
        cJSON_Delete(child);
        throw std::bad_alloc();
    }
}

void Append(cJSON* array, cJSON* child) {
    if (!cJSON_AddItemToArray(array, child)) {
        cJSON_Delete(child);
        throw std::bad_alloc();
    }
}

cJSON* AddObject(cJSON* object, const char* key) {
    cJSON* child = NewObject();
    AddItem(object, key, child);
    return child;
}

cJSON* AddArray(cJSON* object, const char* key) {
    cJSON* child = Checked(cJSON_CreateArray());
    AddItem(object, key, child);
    return child;
}

cJSON* AppendObject(cJSON* array) {
    cJSON* child = NewObject();
    Append(array, child);
    return child;
}

// The std::string copy supplies the terminator a string_view may lack; cJSON stops at the first
// zero byte, so "ab\0cd" is stored as "ab".
void AddString(cJSON* object, const char* key, std::string_view text) {
    AddItem(object, key, Checked(cJSON_CreateString(std::string(text).c_str())));
}

void AddNumber(cJSON* object, const char* key, double value) {
    AddItem(object, key, Checked(cJSON_CreateNumber(value)));
}

void AddUnsigned(cJSON* object, const char* key, uint64_t value) { AddNumber(object, key, JsonNumber(value)); }

void AddBool(cJSON* object, const char* key, bool value) { AddItem(object, key, Checked(cJSON_CreateBool(value))); }

// An empty optional keeps its key, with null as the value.
void AddOptionalBool(cJSON* object, const char* key, std::optional<bool> value) {
    AddItem(object, key, Checked(value ? cJSON_CreateBool(*value) : cJSON_CreateNull()));
}

void AddHex(cJSON* object, const char* key, uint64_t value) { AddString(object, key, FormatHex8(value)); }

void AddHexDec(cJSON* object, std::string_view stem, uint64_t value) {
    AddHex(object, Key(stem, "_hex").c_str(), value);
    AddUnsigned(object, Key(stem, "_dec").c_str(), value);
}

void AddHexDecDesc(cJSON* object, std::string_view stem, uint64_t value, std::string_view desc) {
    AddHexDec(object, stem, value);
    AddString(object, Key(stem, "_desc").c_str(), desc);
}

void AddDecHex(cJSON* object, std::string_view stem, uint64_t value) {
    AddUnsigned(object, Key(stem, "_dec").c_str(), value);
    AddHex(object, Key(stem, "_hex").c_str(), value);
}

// Detaching the first child moves object->child on to the next, so the loop ends at null and the
// emptied object can be filled again.
void ClearObject(cJSON* object) {
    while (object->child) cJSON_Delete(cJSON_DetachItemViaPointer(object, object->child));
}

}  // namespace tarnwick
