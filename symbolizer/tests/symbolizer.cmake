# Host tests of sovrek_symbolize: the text parser (gtest, fuzzer) and the whole tool against
# llvm-symbolizer on aarch64 fixtures cross-compiled at build time (none of them in git).
sovrek_add_gtest(NAME symbolizer_input_test SOURCES tests/tombstone_test.cc tests/text_safety_test.cc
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
