# Host tests of sovrek_symbolize: the text parser (gtest, fuzzer) and the whole tool against
# llvm-symbolizer on aarch64 fixtures cross-compiled at build time (none of them in git).
sovrek_add_gtest(NAME symbolizer_input_test SOURCES tests/tombstone_test.cc tests/text_safety_test.cc
                 tests/signature_test.cc
                 LIBS symbolizer_report)
sovrek_add_gtest(NAME grouping_test SOURCES grouping/tests/grouping_test.cc LIBS symbolizer_grouping)
sovrek_add_fuzzer(NAME symbolizer_capture_fuzzer SOURCES tests/capture_fuzzer.cc LIBS symbolizer_report
                  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tombstones SECONDS 15)

find_program(SYMBOLIZER_CROSS_CXX aarch64-linux-gnu-g++)
find_program(SYMBOLIZER_CROSS_OBJCOPY aarch64-linux-gnu-objcopy)
find_program(SYMBOLIZER_LLVM_SYMBOLIZER llvm-symbolizer)
# Debian's python3, which sees python3-jsonschema (a pyenv python on PATH would not).
find_program(SYMBOLIZER_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT SYMBOLIZER_CROSS_CXX OR NOT SYMBOLIZER_CROSS_OBJCOPY OR NOT SYMBOLIZER_LLVM_SYMBOLIZER OR
   NOT SYMBOLIZER_SYSTEM_PYTHON)
  message(WARNING "symbolizer: aarch64 cross compiler, llvm-symbolizer or /usr/bin/python3 missing: "
                  "no fixture tests (scripts/install-deps.sh installs them)")
  return()
endif()

set(_fx_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures)
set(_fx_out ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
file(GLOB _fx_inputs CONFIGURE_DEPENDS ${_fx_src}/*)
add_custom_command(OUTPUT ${_fx_out}/zip/base.apk
  COMMAND env CXX=${SYMBOLIZER_CROSS_CXX} OBJCOPY=${SYMBOLIZER_CROSS_OBJCOPY} PYTHON=${SYMBOLIZER_SYSTEM_PYTHON}
          sh ${_fx_src}/build-fixtures.sh ${_fx_src} ${_fx_out}
  DEPENDS ${_fx_inputs}
  COMMENT "Cross-compiling the symbolizer's aarch64 fixtures")
add_custom_target(symbolizer_fixtures ALL DEPENDS ${_fx_out}/zip/base.apk)

# A hostile symbol file and a tombstone through the index, the resolver and the writers; its
# seeds are the fixtures.
if(SOVREK_FUZZ)
  set(_seeds ${CMAKE_CURRENT_BINARY_DIR}/symbols_fuzzer_seeds)
  add_custom_command(OUTPUT ${_seeds}.stamp
    COMMAND ${SYMBOLIZER_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/make_symbols_seeds.py ${_seeds}
            ${_fx_out}/dwarf5/libsymfix_alpha.so ${_fx_out}/dwarf4/libsymfix_beta.so
            ${_fx_out}/split/.build-id ${_fx_out}/zip/libsymzip.so
    COMMAND ${CMAKE_COMMAND} -E touch ${_seeds}.stamp
    DEPENDS ${_fx_out}/zip/base.apk ${CMAKE_CURRENT_SOURCE_DIR}/tests/make_symbols_seeds.py)
  add_custom_target(symbolizer_symbols_seeds ALL DEPENDS ${_seeds}.stamp)
  sovrek_add_fuzzer(NAME symbolizer_symbols_fuzzer SOURCES tests/symbols_fuzzer.cc LIBS symbolizer_report
                    CORPUS ${_seeds} SECONDS 15)
  add_dependencies(symbolizer_symbols_fuzzer symbolizer_symbols_seeds)
endif()

# The sorted symbol table against libdwfl's own walk, on the fixtures.
add_executable(symbolizer_symbols_test tests/symbol_table_test.cc)
target_link_libraries(symbolizer_symbols_test PRIVATE symbolizer_symbols ${SOVREK_GTEST_LIBS})
add_dependencies(symbolizer_symbols_test symbolizer_fixtures)
add_test(NAME symbolizer_symbols_test COMMAND symbolizer_symbols_test)
set_tests_properties(symbolizer_symbols_test PROPERTIES ENVIRONMENT FIXTURES=${_fx_out} LABELS symbolizer)

set(_tool_env SYMBOLIZE=$<TARGET_FILE:sovrek_symbolize> FIXTURES=${_fx_out}
    LLVM_SYMBOLIZER=${SYMBOLIZER_LLVM_SYMBOLIZER} SCHEMA=${CMAKE_CURRENT_SOURCE_DIR}/schema/report.schema.json
    ASAN_OPTIONS=detect_leaks=0)
add_test(NAME symbolizer_tool
  COMMAND ${CMAKE_COMMAND} -E env ${_tool_env}
          ${SYMBOLIZER_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/tool_test.py)
find_program(SYMBOLIZER_DEBUGINFOD debuginfod)
add_test(NAME symbolizer_debuginfod
  COMMAND ${CMAKE_COMMAND} -E env ${_tool_env} DEBUGINFOD=${SYMBOLIZER_DEBUGINFOD}
          ${SYMBOLIZER_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/debuginfod_test.py)
set_tests_properties(symbolizer_tool symbolizer_debuginfod PROPERTIES TIMEOUT 240 LABELS symbolizer)
