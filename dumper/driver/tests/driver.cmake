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
# The header against the C library's text of it; seeds written at build time.
if(SOVREK_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(drv_header_seeds ${CMAKE_CURRENT_BINARY_DIR}/header-seeds)
  add_custom_command(OUTPUT ${drv_header_seeds}/typical
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/make_header_seeds.py ${drv_header_seeds}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/make_header_seeds.py
    COMMENT "Header fuzzer seeds" VERBATIM)
  add_custom_target(drv_header_fuzz_seeds ALL DEPENDS ${drv_header_seeds}/typical)
  sovrek_add_fuzzer(NAME driver_header_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/header_fuzzer.cc
    LIBS sovrek_driver
    CORPUS ${drv_header_seeds}
    SECONDS 10)
endif()
if(NOT CMAKE_CROSSCOMPILING AND TARGET sovrek_dumper)
  # Runs the dumper executable itself; in the aarch64 tree the same cases run in the VM.
  sovrek_add_gtest(NAME driver_run_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_test.cc
    LIBS sovrek_common)
  target_compile_definitions(driver_run_test PRIVATE SOVREK_DUMPER_PATH="$<TARGET_FILE:sovrek_dumper>")
  add_dependencies(driver_run_test sovrek_dumper)
endif()

# What the dumper loads at run time: nothing an app's device lacks. A sanitizer brings libraries of its
# own, so only trees without one check. The second test shows that the check fails where it should, on a
# test binary that needs the C++ runtime.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET sovrek_dumper AND CMAKE_READELF AND Python3_Interpreter_FOUND AND NOT SOVREK_SANITIZE)
  set(drv_needed ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_needed.py ${CMAKE_READELF})
  # liblog is opened when the dumper first logs, and a dump that goes well logs nothing.
  add_test(NAME driver_dumper_needed COMMAND ${drv_needed} $<TARGET_FILE:sovrek_dumper> --on-demand log)
  set_tests_properties(driver_dumper_needed PROPERTIES LABELS lzma)
  add_test(NAME driver_dumper_needed_rejects COMMAND ${drv_needed} $<TARGET_FILE:driver_header_test>)
  set_tests_properties(driver_dumper_needed_rejects PROPERTIES
    PASS_REGULAR_EXPRESSION "NEEDED libstdc[+][+][.]so[.0-9]*: must be linked statically")
  add_test(NAME driver_dumper_needed_rejects_log
    COMMAND ${drv_needed} $<TARGET_FILE:driver_header_test> --on-demand log)
  set_tests_properties(driver_dumper_needed_rejects_log PROPERTIES
    PASS_REGULAR_EXPRESSION "NEEDED liblog[.]so[.0-9]*: is opened when it is first needed")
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
  # The ceiling of a string's length, with all its bytes sent: the longest is read, one more refused.
  set(drv_ceiling ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/ceiling-case.sh)
  sovrek_vm_case(NAME drv_string_at_ceiling TIMEOUT 30
    COMMAND sh /opt/sovrek/drv/ceiling-case.sh 65536
    INSTALL ${drv_ceiling}=/opt/sovrek/drv/ceiling-case.sh
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_ceiling.py)
  sovrek_vm_case(NAME drv_string_above_ceiling TIMEOUT 30
    COMMAND sh /opt/sovrek/drv/ceiling-case.sh 65537
    INSTALL ${drv_ceiling}=/opt/sovrek/drv/ceiling-case.sh
    CHECK ${drv_check} 1)
  sovrek_vm_case(NAME drv_string_gigabyte TIMEOUT 20
    COMMAND sh -c "sovrek_ctxgen --pid 1 --tombstone tombstone.txt --len os_version=1073741824 >in; ${drv_run} in"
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

# A real crash through the handler: the header's facts against what the handler was told to send.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  set(drv_header_env TZ=IST-5:30 SOVREK_API_LEVEL=27 "SOVREK_OS_VERSION=DrvOS 27.1"
      "SOVREK_KERNEL_VERSION=drv-kernel 6.1 #1 SMP" SOVREK_ABI_LIST=arm64-v8a,armeabi-v7a
      SOVREK_MANUFACTURER=DrvManuf SOVREK_BRAND=DrvBrand "SOVREK_MODEL=DrvModel X"
      SOVREK_BUILD_FINGERPRINT=drv/header/fp:27/test-keys SOVREK_APP_ID=com.drv.header
      SOVREK_APP_VERSION=7.7.7-drv)
  set(drv_header_cmd sh -c "date +%s >t0 && /opt/sovrek/testbed/crash-case.sh null-write-worker && date +%s >t1")
  sovrek_vm_case(NAME drv_real_crash_header TIMEOUT 60
    COMMAND ${drv_header_cmd} ENV ${drv_header_env}
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_real_header.py No)
  # A su binary where the root check looks: its own boot, so that no other case sees it.
  sovrek_vm_case(NAME drv_real_crash_rooted TIMEOUT 60 GROUP drv_rooted
    COMMAND ${drv_header_cmd} ENV ${drv_header_env}
    INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_real_header.py=/su/bin/su
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_real_header.py Yes)
endif()

# The self-crash guard on a real kernel: the child-process cases of driver_guard_test, and the
# dumper itself faulting inside its record (regcomp of a preloaded library) on a stopped demo.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  sovrek_vm_case(NAME drv_guard_gtest COMMAND driver_guard_test --gtest_output=xml:gtest.xml TIMEOUT 60
    CHECK ${CMAKE_SOURCE_DIR}/testbed/checks/check_gtest.py)
  add_library(drv_fault_preload SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/fault_preload.c)
  target_link_libraries(drv_fault_preload PRIVATE ${CMAKE_DL_LIBS})
  # Sourced by every hand-run case below: the stopped demo they dump.
  set(drv_demo ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/stopped-demo.sh=/opt/sovrek/drv/stopped-demo.sh)
  set(drv_guard ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/guard-case.sh)
  set(drv_guard_check ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_guard.py)
  foreach(c "segv;30;11;1" "abort;30;6;-6" "kill;30;11;0" "seccomp;30;31;1")
    list(GET c 0 fault)
    list(GET c 1 api)
    list(GET c 2 signo)
    list(GET c 3 code)
    sovrek_vm_case(NAME drv_guard_${fault} TIMEOUT 40
      COMMAND sh /opt/sovrek/drv/guard-case.sh ${fault} ${api}
      INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
      CHECK ${drv_guard_check} ${signo} ${code})
  endforeach()
  sovrek_vm_case(NAME drv_guard_second_fault TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/guard-case.sh twice 30
    INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
    CHECK ${drv_guard_check} 11 1 second-fault)
  # A fault, and a hang until the watchdog, in the middle of a section whose first lines wait in
  # the tombstone output.
  sovrek_vm_case(NAME drv_guard_mid_section TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/guard-case.sh fd-segv 30
    INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
    CHECK ${drv_guard_check} 11 1 mid-section)
  sovrek_vm_case(NAME drv_alarm_mid_section TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/guard-case.sh fd-hang 30
    ENV DRV_ALARM_SECONDS=2
    INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_alarm.py)
  # SIGKILL at 60 points of a run: what is on disk is the whole tombstone up to a section's start,
  # and has every section that was complete.
  add_library(drv_kill_preload SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/kill_preload.c)
  target_link_libraries(drv_kill_preload PRIVATE ${CMAKE_DL_LIBS})
  sovrek_vm_case(NAME drv_killed_anywhere TIMEOUT 120
    COMMAND sh /opt/sovrek/drv/kill-case.sh 60
    INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/kill-case.sh=/opt/sovrek/drv/kill-case.sh ${drv_demo}
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_killed.py)
  sovrek_vm_case(NAME drv_guard_api22_libunwind TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/guard-case.sh segv 22
    INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
    CHECK ${drv_guard_check} 11 1 libunwind)
  # The same with an allocator that reports every call made after the fault, while the guard runs.
  add_library(drv_alloc_watch_preload SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/fault_preload.c)
  target_compile_definitions(drv_alloc_watch_preload PRIVATE DRV_ALLOC_WATCH)
  target_link_libraries(drv_alloc_watch_preload PRIVATE ${CMAKE_DL_LIBS})
  sovrek_vm_case(NAME drv_guard_api22_libunwind_no_alloc TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/guard-case.sh segv 22 libunwind libdrv_alloc_watch_preload.so
    INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
    CHECK ${drv_guard_check} 11 1 libunwind no-alloc)
  sovrek_vm_case(NAME drv_guard_api22_no_libunwind TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/guard-case.sh segv 22 no-libunwind
    INSTALL ${drv_guard}=/opt/sovrek/drv/guard-case.sh ${drv_demo}
    CHECK ${drv_guard_check} 11 1 no-libunwind)
endif()

# The dumper as an app ships it: a real crash with the handler's dumper path set to the packaged file in
# a stand-in for the app's native library directory, while the default path cannot be executed, so
# that the tombstone can only come from the packaged file. Its own boot: no other case sees the change.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64 AND SOVREK_PACKAGED_DUMPER)
  set(drv_libdir /data/app/com.sovrek.demo-1/lib/arm64)
  sovrek_vm_case(NAME drv_packaged_dumper TIMEOUT 60 GROUP drv_packaged
    COMMAND sh -c "chmod a-x /opt/sovrek/bin/sovrek_dumper && if [ -x /opt/sovrek/bin/sovrek_dumper ]; then echo executable; else echo not executable; fi >default_dumper && /opt/sovrek/testbed/crash-case.sh null-write-worker"
    ENV SOVREK_DUMPER=${drv_libdir}/libsovrek_dumper.so
    INSTALL ${SOVREK_PACKAGED_DUMPER}=${drv_libdir}/libsovrek_dumper.so
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_packaged.py)
endif()

# The optional unwinder's loading, against two small stand-in libraries.
add_library(drv_fake_unwind_full SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_unwind.c)
add_library(drv_fake_unwind_partial SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_unwind.c)
target_compile_definitions(drv_fake_unwind_partial PRIVATE FAKE_UNWIND_PARTIAL)
sovrek_add_gtest(NAME driver_unwinder_load_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unwinder_load_test.cc
  LIBS sovrek_driver)
target_compile_definitions(driver_unwinder_load_test PRIVATE
  FAKE_UNWIND_FULL="$<TARGET_FILE:drv_fake_unwind_full>"
  FAKE_UNWIND_PARTIAL="$<TARGET_FILE:drv_fake_unwind_partial>")
add_dependencies(driver_unwinder_load_test drv_fake_unwind_full drv_fake_unwind_partial)

# Tombstones that fail while the dump is written: the header (exit 5) or the record after it (exit 6).
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  set(drv_write_fail ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/write-fail-case.sh)
  sovrek_vm_case(NAME drv_header_write_fails TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/write-fail-case.sh full
    INSTALL ${drv_write_fail}=/opt/sovrek/drv/write-fail-case.sh ${drv_demo}
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_write_fail.py 5)
  sovrek_vm_case(NAME drv_record_write_fails TIMEOUT 40
    COMMAND sh /opt/sovrek/drv/write-fail-case.sh fsize
    INSTALL ${drv_write_fail}=/opt/sovrek/drv/write-fail-case.sh ${drv_demo}
    CHECK ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/check_write_fail.py 6)
endif()
