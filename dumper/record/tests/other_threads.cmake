# The other-threads section and its whitelist pieces: host (ASan/UBSan) and qemu.
sovrek_add_gtest(NAME record_other_threads_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/other_threads_test.cc
  LIBS sovrek_record)
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME record_whitelist_fuzzer
    # Compiled into the target so that the fuzzer sees its coverage.
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/whitelist_fuzzer.cc ${CMAKE_CURRENT_SOURCE_DIR}/whitelist.cc
    LIBS sovrek_record
    SECONDS 10)
endif()
