# Test helpers shared by every tree.
#
# Every test has one of three homes:
#   host  - built in the host tree, runs natively (under ASan/UBSan when SOVREK_SANITIZE is on)
#   qemu  - built in the aarch64 tree, runs on the host under qemu-aarch64-static
#           (CMAKE_CROSSCOMPILING_EMULATOR); no ptrace, no real /proc of a target
#   vm    - built in the aarch64 tree, runs inside the aarch64 test-bed VM (one boot for all);
#           see testbed/README.md
#
# sovrek_add_gtest(NAME name SOURCES ... [LIBS ...])
#   A GoogleTest binary registered with CTest. In the host tree it runs natively, in a cross tree
#   under the emulator, so the same call gives a host or a qemu test.
# sovrek_add_fuzzer(NAME name SOURCES ... [LIBS ...] [CORPUS dir...] [SECONDS n] [MAX_LEN bytes])
#   A libFuzzer target (host tree, SOVREK_FUZZ) plus a CTest entry that runs it for n seconds
#   (default 20) from the seed corpora, with leak detection on. MAX_LEN is the longest input the
#   fuzzer makes (libFuzzer's default: the longest seed, at least 4096 bytes). Every fuzzer is
#   linked with dumper/common/tests/fuzz_log.cc, which keeps the dumper's log off standard error.
# sovrek_add_benchmark(NAME name SOURCES ... [LIBS ...])
#   A Google Benchmark binary; built, not run by CTest.

if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest as source; build it with the cross compiler.
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
    foreach(t gtest gtest_main gmock gmock_main)
      if(TARGET ${t})
        target_compile_options(${t} PRIVATE -w)
      endif()
    endforeach()
  endif()
  set(SOVREK_GTEST_LIBS gtest gtest_main gmock)
else()
  find_package(GTest REQUIRED)
  set(SOVREK_GTEST_LIBS GTest::gtest GTest::gtest_main GTest::gmock)
endif()
include(GoogleTest)

function(sovrek_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${SOVREK_GTEST_LIBS})
  # An empty LABELS value would be dropped and shift ENVIRONMENT into the label.
  # A hung test must not hold up the whole run.
  set(props TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

function(sovrek_add_fuzzer)
  if(NOT SOVREK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;SECONDS;MAX_LEN" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/dumper/common/tests/fuzz_log.cc)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} android_log)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
  set(flags "")
  if(F_MAX_LEN)
    set(flags -- -max_len=${F_MAX_LEN})
  endif()
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${F_NAME}> ${work} ${F_SECONDS}
            ${F_CORPUS} ${flags})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endfunction()

function(sovrek_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# sovrek_tests(name...)
#   Registers a folder's tests: includes tests/<name>.cmake of the calling folder for each name.
macro(sovrek_tests)
  foreach(_sovrek_fragment ${ARGN})
    include(${CMAKE_CURRENT_SOURCE_DIR}/tests/${_sovrek_fragment}.cmake)
  endforeach()
endmacro()

# The test-bed VM runs the aarch64 cross tree's programs; in every other tree (and on an Android
# build) the VM helpers below do nothing.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64" AND NOT ANDROID)
  set(SOVREK_VM_TREE ON)
else()
  set(SOVREK_VM_TREE OFF)
endif()

# sovrek_vm_case(NAME name COMMAND <target or guest program> [args...]
#                [INSTALL <target or host file>=/guest/path ...] [ENV VAR=value ...]
#                [TIMEOUT seconds] [GROUP group]
#                CHECK <host command> [args...])
#   A case of the test-bed VM (aarch64 tree only; elsewhere the call does nothing). All cases of a
#   group run in one boot, the test "vm.boot.<group>"; each case runs in the guest as root with
#   CASE_OUT=/out/<name>, and its CHECK then runs on the host as the test "vm.<name>" with CASE_DIR
#   pointing at the case's results (stdout, stderr, status, elapsed, timed_out and the files the
#   case wrote). A COMMAND or INSTALL that names a target packs that target's file; a CHECK whose
#   program ends in ".py" runs under python3 with testbed/checks on PYTHONPATH (import tbcheck).
#   Targets and files are resolved when testbed/ is processed, so a case may name a target that is
#   defined later. See testbed/README.md.
function(sovrek_vm_case)
  if(NOT SOVREK_VM_TREE)
    return()
  endif()
  # PARSE_ARGV keeps a ";" inside one argument (sh -c "a; b") as part of that argument.
  cmake_parse_arguments(PARSE_ARGV 0 V "" "NAME;TIMEOUT;GROUP" "COMMAND;INSTALL;ENV;CHECK")
  if(NOT V_NAME MATCHES "^[A-Za-z0-9_.-]+$")
    message(FATAL_ERROR "sovrek_vm_case: bad or missing NAME '${V_NAME}'")
  endif()
  if(NOT V_COMMAND OR NOT V_CHECK)
    message(FATAL_ERROR "sovrek_vm_case(${V_NAME}): COMMAND and CHECK are required")
  endif()
  if(V_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sovrek_vm_case(${V_NAME}): unexpected arguments ${V_UNPARSED_ARGUMENTS}")
  endif()
  get_property(known GLOBAL PROPERTY SOVREK_VM_CASES)
  if(V_NAME IN_LIST known)
    message(FATAL_ERROR "sovrek_vm_case: case ${V_NAME} registered twice")
  endif()
  if(NOT V_TIMEOUT)
    set(V_TIMEOUT 60)
  endif()
  if(NOT V_GROUP)
    set(V_GROUP main)
  endif()
  foreach(i IN LISTS V_INSTALL)
    if(NOT i MATCHES "^[^=]+=/")
      message(FATAL_ERROR "sovrek_vm_case(${V_NAME}): INSTALL '${i}' is not <target or file>=/guest/path")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SOVREK_VM_CASES ${V_NAME})
  set(p SOVREK_VM_CASE_${V_NAME})
  set_property(GLOBAL PROPERTY ${p}_COMMAND "${V_COMMAND}")
  set_property(GLOBAL PROPERTY ${p}_INSTALL "${V_INSTALL}")
  set_property(GLOBAL PROPERTY ${p}_ENV "${V_ENV}")
  set_property(GLOBAL PROPERTY ${p}_CHECK "${V_CHECK}")
  set_property(GLOBAL PROPERTY ${p}_TIMEOUT "${V_TIMEOUT}")
  set_property(GLOBAL PROPERTY ${p}_GROUP "${V_GROUP}")
  set_property(GLOBAL PROPERTY ${p}_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# sovrek_vm_payload([TARGETS] target... [FILES file... [TO /guest/dir]] [GLOB pattern... [TO /guest/dir]])
#   Packs more into every boot: executable targets to /opt/sovrek/bin, library targets, FILES and
#   the files matching GLOB (expanded when the boot packs, so build outputs of custom commands
#   work; generator expressions allowed) to /opt/sovrek/lib or TO. sovrek_dumper, sovrek_demo,
#   sovrek_ctxgen, every shared library target of the project and the *.so files next to
#   sovrek_demo are packed anyway.
function(sovrek_vm_payload)
  if(NOT SOVREK_VM_TREE)
    return()
  endif()
  cmake_parse_arguments(P "" "TO" "TARGETS;FILES;GLOB" ${ARGN})
  if(NOT P_TO)
    set(P_TO /opt/sovrek/lib)
  endif()
  set_property(GLOBAL APPEND PROPERTY SOVREK_VM_PAYLOAD ${P_TARGETS} ${P_UNPARSED_ARGUMENTS})
  foreach(f IN LISTS P_FILES)
    if(NOT IS_ABSOLUTE "${f}" AND NOT f MATCHES "^\\$<")
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    set_property(GLOBAL APPEND PROPERTY SOVREK_VM_PAYLOAD_FILES "${f}|${P_TO}")
  endforeach()
  foreach(g IN LISTS P_GLOB)
    set_property(GLOBAL APPEND PROPERTY SOVREK_VM_PAYLOAD_GLOBS "${g}|${P_TO}")
  endforeach()
endfunction()

# sovrek_vm_gtest(NAME name SOURCES ... [LIBS ...] [TIMEOUT s] [GROUP g] [INSTALL ...] [ENV ...])
#   A GoogleTest binary that runs only in the VM (ptrace, real /proc): built in the aarch64 tree,
#   not registered for qemu-user, run as the VM case <name> with its XML report checked on the host
#   (each failing test is listed). Does nothing in other trees.
function(sovrek_vm_gtest)
  if(NOT SOVREK_VM_TREE)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 G "" "NAME;TIMEOUT;GROUP" "SOURCES;LIBS;INSTALL;ENV")
  add_executable(${G_NAME} ${G_SOURCES})
  target_link_libraries(${G_NAME} PRIVATE ${G_LIBS} ${SOVREK_GTEST_LIBS})
  set(extra "")
  foreach(k TIMEOUT GROUP)
    if(G_${k})
      list(APPEND extra ${k} ${G_${k}})
    endif()
  endforeach()
  if(G_INSTALL)
    list(APPEND extra INSTALL ${G_INSTALL})
  endif()
  if(G_ENV)
    list(APPEND extra ENV ${G_ENV})
  endif()
  sovrek_vm_case(NAME ${G_NAME} COMMAND ${G_NAME} --gtest_output=xml:gtest.xml ${extra}
    CHECK ${CMAKE_SOURCE_DIR}/testbed/checks/check_gtest.py)
endfunction()
