# Real crashes of the demo in the VM, each compared with gdb on the same stopped process, the
# demo's oracle, /proc/PID/maps and the packed files (tests/vm/check_crash.py).
set(_unw_hook ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/unw_hook.sh=/opt/sovrek/x/unw_hook.sh)
set(_unw_out ${CMAKE_BINARY_DIR}/crashkit)

function(unw_crash_case name)
  cmake_parse_arguments(U "" "" "RUN;ENV;INSTALL;CHECK_ARGS" ${ARGN})
  sovrek_vm_case(NAME unw_${name}
    COMMAND /opt/sovrek/testbed/crash-case.sh ${U_RUN}
    ENV SOVREK_BEFORE_DUMP=/opt/sovrek/x/unw_hook.sh SOVREK_REFERENCE=gdb SOVREK_DUMP_ELF_HASH=1
        ${U_ENV}
    INSTALL ${_unw_hook} ${U_INSTALL}
    TIMEOUT 120 GROUP unw
    CHECK tests/vm/check_crash.py ${U_CHECK_ARGS})
endfunction()

unw_crash_case(chain RUN chain)
unw_crash_case(signal_handler RUN signal-handler-crash)
# The shipped (processed) builds, apart from the unprocessed ones the boot packs by target.
unw_crash_case(stripped_debugdata RUN stripped-debugdata
  ENV SOVREK_DEMO_LIBDIR=/opt/sovrek/processed
  INSTALL ${_unw_out}/libsovrek_demo_mini.so=/opt/sovrek/processed/libsovrek_demo_mini.so)
unw_crash_case(debug_frame_only RUN debug-frame-only
  ENV SOVREK_DEMO_LIBDIR=/opt/sovrek/processed
  INSTALL ${_unw_out}/libsovrek_demo_dframe.so=/opt/sovrek/processed/libsovrek_demo_dframe.so)
unw_crash_case(leaf_no_cfi RUN leaf-no-cfi)
unw_crash_case(anon_exec RUN anon-exec)
unw_crash_case(deleted_lib RUN deleted-lib)
unw_crash_case(deep_recursion RUN deep-recursion 400 CHECK_ARGS --max-frames 256)
unw_crash_case(abort_legacy RUN abort-message-legacy
  INSTALL fakec=/system/lib64/libc.so)
unw_crash_case(abort_legacy_long RUN abort-message-legacy long
  INSTALL fakec=/system/lib64/libc.so)
unw_crash_case(pac RUN pac)
unw_crash_case(null_write_worker RUN null-write-worker)

# Corrupted stacks: hand-made registers of a waiting process (a return-address loop, random words,
# no mapping at all); every dump must end cleanly.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  add_executable(unw_stack_target tests/vm/stack_target.c)
  target_compile_options(unw_stack_target PRIVATE -O1 -fno-omit-frame-pointer -fno-optimize-sibling-calls
                         -fasynchronous-unwind-tables)
endif()
sovrek_vm_case(NAME unw_corrupt_stack
  COMMAND sh /opt/sovrek/x/corrupt_stack.sh
  INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/corrupt_stack.sh=/opt/sovrek/x/corrupt_stack.sh
          unw_stack_target=/opt/sovrek/bin/unw_stack_target
  TIMEOUT 120 GROUP unw
  CHECK tests/vm/check_corrupt_stack.py)

# The record and stepping-loop unit tests once more on a real arm64 kernel, where the parts that
# read this process's own memory (skipped under qemu-user) run too.
foreach(_t record_test unwind_test)
  sovrek_vm_case(NAME unw_gtest_${_t}
    COMMAND ${_t} --gtest_output=xml:gtest.xml
    TIMEOUT 120 GROUP unw
    CHECK ${CMAKE_SOURCE_DIR}/testbed/checks/check_gtest.py)
endforeach()
