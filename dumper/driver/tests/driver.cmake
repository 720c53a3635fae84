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

# The dumper run by hand in the VM with bad input (contexts from sovrek_ctxgen, run by dumper-case.sh).
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  set(drv_check ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_early_exit.py)
  set(drv_run /opt/sovrek/testbed/dumper-case.sh)
  sovrek_vm_case(NAME drv_truncated_block TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 1 --tombstone tombstone.txt --truncate 3000 >in; ${drv_run} in"
    CHECK ${drv_check} 1)
  sovrek_vm_case(NAME drv_truncated_string TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 1 --tombstone tombstone.txt --len app_version=9999 >in; ${drv_run} in"
    CHECK ${drv_check} 1)
  sovrek_vm_case(NAME drv_zero_length_string TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 1 --tombstone tombstone.txt --zero-len model --trailing 64 >in; ${drv_run} in"
    CHECK ${drv_check} 1)
  sovrek_vm_case(NAME drv_wrapping_length TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 1 --tombstone tombstone.txt --len os_version=18446744073709551615 >in; ${drv_run} in"
    CHECK ${drv_check} 1)
  sovrek_vm_case(NAME drv_missing_tombstone TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 1 --tombstone missing.txt >in; ${drv_run} in -"
    CHECK ${drv_check} 2 --absent missing.txt)
  sovrek_vm_case(NAME drv_crashed_tid_absent TIMEOUT 20
    COMMAND sh -c "sleep 20 & p=$!; sovrek_ctxgen --pid $p --tid 999999 --tombstone tombstone.txt >in; ${drv_run} in; kill $p"
    CHECK ${drv_check} 3 "PROCESS: crashed thread NOT found")
  sovrek_vm_case(NAME drv_process_absent TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 999999 --tombstone tombstone.txt >in; ${drv_run} in"
    CHECK ${drv_check} 3 "PROCESS: load threads failed, errno=2")
endif()
sovrek_add_gtest(NAME driver_guard_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guard_test.cc
  LIBS sovrek_driver)
