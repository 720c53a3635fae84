# The memory info section over hand-written smaps and /proc files (host and qemu), and a fuzzer of
# the smaps parser (host).
sovrek_add_gtest(NAME record_memory_info_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_info_test.cc
  LIBS sovrek_record)
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME smaps_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/smaps_fuzzer.cc ${CMAKE_CURRENT_SOURCE_DIR}/memory_info.cc
    LIBS sovrek_common sovrek_output sovrek_snapshot
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/smaps
    SECONDS 15)
endif()
