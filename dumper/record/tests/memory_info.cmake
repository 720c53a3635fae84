# The memory info section over hand-written smaps and /proc files (host and qemu), and fuzzers of
# the smaps parser and the copied /proc files (host).
sovrek_add_gtest(NAME record_memory_info_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_info_test.cc
  LIBS sovrek_record)
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME smaps_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/smaps_fuzzer.cc ${CMAKE_CURRENT_SOURCE_DIR}/memory_info.cc
    LIBS sovrek_common sovrek_output sovrek_snapshot
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/smaps
    SECONDS 15)
  # The copied /proc texts, from real status, limits and meminfo files of the host and the VM.
  sovrek_add_fuzzer(NAME record_proc_copy_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/proc_copy_fuzzer.cc
    LIBS sovrek_record
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/proc
    SECONDS 10)
endif()
# The per-map cost of the maps load, the smaps sum and the memory-map section (not a test).
sovrek_add_benchmark(NAME maps_text_benchmark
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/maps_text_benchmark.cc
  LIBS sovrek_record)
