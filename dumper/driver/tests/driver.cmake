find_package(Threads REQUIRED)
sovrek_add_gtest(NAME driver_crash_context_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/crash_context_test.cc
  LIBS sovrek_driver Threads::Threads)
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME driver_crash_context_fuzzer
    # The reader is compiled into the target so that the fuzzer sees its coverage.
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/crash_context_fuzzer.cc ${CMAKE_CURRENT_SOURCE_DIR}/crash_context.cc
    LIBS sovrek_common
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/crash_context
    SECONDS 15)
endif()
sovrek_add_gtest(NAME driver_header_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/header_test.cc
  LIBS sovrek_driver)
if(NOT CMAKE_CROSSCOMPILING AND TARGET sovrek_dumper)
  # Runs the dumper executable itself; in the aarch64 tree the same cases run in the VM.
  sovrek_add_gtest(NAME driver_run_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_test.cc
    LIBS sovrek_common)
  target_compile_definitions(driver_run_test PRIVATE SOVREK_DUMPER_PATH="$<TARGET_FILE:sovrek_dumper>")
  add_dependencies(driver_run_test sovrek_dumper)
endif()
