
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/src/convert/foa_to_va.cpp" "CMakeFiles/tarnwick_core.dir/src/convert/foa_to_va.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/convert/foa_to_va.cpp.o.d"
  "/work/main/src/convert/rva_to_foa.cpp" "CMakeFiles/tarnwick_core.dir/src/convert/rva_to_foa.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/convert/rva_to_foa.cpp.o.d"
  "/work/main/src/convert/rva_to_va.cpp" "CMakeFiles/tarnwick_core.dir/src/convert/rva_to_va.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/convert/rva_to_va.cpp.o.d"
  "/work/main/src/convert/va_to_foa.cpp" "CMakeFiles/tarnwick_core.dir/src/convert/va_to_foa.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/convert/va_to_foa.cpp.o.d"
  "/work/main/src/convert/va_to_rva.cpp" "CMakeFiles/tarnwick_core.dir/src/convert/va_to_rva.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/convert/va_to_rva.cpp.o.d"
  "/work/main/src/pe/json_out.cpp" "CMakeFiles/tarnwick_core.dir/src/pe/json_out.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/pe/json_out.cpp.o.d"
  "/work/main/src/pe/numbers.cpp" "CMakeFiles/tarnwick_core.dir/src/pe/numbers.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/pe/numbers.cpp.o.d"
  "/work/main/src/pe/open_close.cpp" "CMakeFiles/tarnwick_core.dir/src/pe/open_close.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/pe/open_close.cpp.o.d"
  "/work/main/src/pe/pe_file_state.cpp" "CMakeFiles/tarnwick_core.dir/src/pe/pe_file_state.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/pe/pe_file_state.cpp.o.d"
  "/work/main/src/pe/section_lookup.cpp" "CMakeFiles/tarnwick_core.dir/src/pe/section_lookup.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/pe/section_lookup.cpp.o.d"
  "/work/main/src/platform/codepage.cpp" "CMakeFiles/tarnwick_core.dir/src/platform/codepage.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/platform/codepage.cpp.o.d"
  "/work/main/src/platform/file_io.cpp" "CMakeFiles/tarnwick_core.dir/src/platform/file_io.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/platform/file_io.cpp.o.d"
  "/work/main/src/platform/http_kit.cpp" "CMakeFiles/tarnwick_core.dir/src/platform/http_kit.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/platform/http_kit.cpp.o.d"
  "/work/main/src/platform/kernel.cpp" "CMakeFiles/tarnwick_core.dir/src/platform/kernel.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/platform/kernel.cpp.o.d"
  "/work/main/src/reports/dos_head.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/dos_head.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/dos_head.cpp.o.d"
  "/work/main/src/reports/export.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/export.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/export.cpp.o.d"
  "/work/main/src/reports/file_basic_info.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/file_basic_info.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/file_basic_info.cpp.o.d"
  "/work/main/src/reports/fix_reloc.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/fix_reloc.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/fix_reloc.cpp.o.d"
  "/work/main/src/reports/fix_reloc_page.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/fix_reloc_page.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/fix_reloc_page.cpp.o.d"
  "/work/main/src/reports/import_all.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/import_all.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/import_all.cpp.o.d"
  "/work/main/src/reports/import_by_dll.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/import_by_dll.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/import_by_dll.cpp.o.d"
  "/work/main/src/reports/import_by_function.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/import_by_function.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/import_by_function.cpp.o.d"
  "/work/main/src/reports/import_by_name.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/import_by_name.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/import_by_name.cpp.o.d"
  "/work/main/src/reports/nt_head.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/nt_head.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/nt_head.cpp.o.d"
  "/work/main/src/reports/optional_data_directory.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/optional_data_directory.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/optional_data_directory.cpp.o.d"
  "/work/main/src/reports/resource.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/resource.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/resource.cpp.o.d"
  "/work/main/src/reports/section.cpp" "CMakeFiles/tarnwick_core.dir/src/reports/section.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/reports/section.cpp.o.d"
  "/work/main/src/server/options.cpp" "CMakeFiles/tarnwick_core.dir/src/server/options.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/server/options.cpp.o.d"
  "/work/main/src/server/request.cpp" "CMakeFiles/tarnwick_core.dir/src/server/request.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/server/request.cpp.o.d"
  "/work/main/src/server/routing.cpp" "CMakeFiles/tarnwick_core.dir/src/server/routing.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/server/routing.cpp.o.d"
  "/work/main/src/server/server_context.cpp" "CMakeFiles/tarnwick_core.dir/src/server/server_context.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/server/server_context.cpp.o.d"
  "/work/main/src/tools/calculators.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/calculators.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/calculators.cpp.o.d"
  "/work/main/src/tools/disassemble_code.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/disassemble_code.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/disassemble_code.cpp.o.d"
  "/work/main/src/tools/get_process_address.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/get_process_address.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/get_process_address.cpp.o.d"
  "/work/main/src/tools/hex_ascii.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/hex_ascii.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/hex_ascii.cpp.o.d"
  "/work/main/src/tools/module_status.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/module_status.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/module_status.cpp.o.d"
  "/work/main/src/tools/search_signature.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/search_signature.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/search_signature.cpp.o.d"
  "/work/main/src/tools/search_string.cpp" "CMakeFiles/tarnwick_core.dir/src/tools/search_string.cpp.o" "gcc" "CMakeFiles/tarnwick_core.dir/src/tools/search_string.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
