// What an assembly names outside itself: TypeRef rows with their resolution
// scope, MemberRef rows with their parent and decoded signature, and the
// P/Invoke entries of ImplMap (the native DLL and function a method calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clr/clr_metadata.h"
#include "clr/clr_signature.h"

namespace tarnwick::clr {

// A row a coded index names (row 0: the null index) and that row's name.
struct NamedRow {
    CodedRow row{kNoTable, 0};
    std::string name;
};

struct TypeRefRecord {
    uint32_t row;
    NamedRow scope;  // Module, ModuleRef, AssemblyRef or the enclosing TypeRef
    std::string name_space;
    std::string name;
    std::string full_name;  // enclosing TypeRefs first, joined by "/"
};

struct MemberRefRecord {
    uint32_t row;
    NamedRow parent;  // TypeDef, TypeRef, ModuleRef, MethodDef or TypeSpec
    std::string name;
    bool field;             // a field signature (0x06), otherwise a method's
    std::string signature;  // decoded as DotNetTypes decodes them
};

struct ImplMapRecord {
    uint32_t row;
    uint16_t flags;             // PInvokeAttributes
    NamedRow member;            // the Field or MethodDef, named "Type::member"
    std::string signature;      // the method's, decoded; a field's type
    std::string function;       // the import name
    NamedRow module;            // the ModuleRef: the DLL
};

// Rows `first` (1-based) to `first + count - 1` of each table, cut at its end.
std::vector<TypeRefRecord> ReadTypeRefs(const Metadata& metadata, const TypeNames& names, uint32_t first,
                                        uint32_t count);
std::vector<MemberRefRecord> ReadMemberRefs(const Metadata& metadata, const TypeNames& names, uint32_t first,
                                            uint32_t count);
std::vector<ImplMapRecord> ReadImplMaps(const Metadata& metadata, const TypeNames& names, uint32_t first,
                                        uint32_t count);

}  // namespace tarnwick::clr
