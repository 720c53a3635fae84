# Record sections over hand-made snapshots, frames and maps: host (ASan/UBSan) and qemu (the parts
# that read our own memory skip there).
sovrek_add_gtest(NAME record_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_head_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_sections_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/cause_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_tail_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_near_test.cc
  LIBS sovrek_record)
# The stack section over a fuzzed stack of this process, fuzzed frames and hostile map, soname and
# symbol names (host). Seeds: real-looking names, a name longer than a line, names that try to
# forge lines.
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME record_stack_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/stack_fuzzer.cc
    LIBS sovrek_record CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/stack SECONDS 15)
endif()
# The log tail section over fuzzed rings (host). Seeds: rings written by libzelklog itself and
# their forgeries (zelklog/tests/make_ring_seeds.cc, run at build time).
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME record_log_tail_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_tail_fuzzer.cc
    LIBS sovrek_record CORPUS ${CMAKE_BINARY_DIR}/zelklog/ring-seeds SECONDS 10 MAX_LEN 40000)
  if(TARGET record_log_tail_fuzzer AND SOVREK_BUILD_ZELKLOG)
    add_dependencies(record_log_tail_fuzzer zelklog_ring_seeds)
  endif()
endif()
