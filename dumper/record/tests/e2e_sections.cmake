# Real crashes of the demo in the VM, whose memory map, open files, memory info and other-threads
# sections are compared with independent readings of the same stopped process: the before-dump hook
# tests/e2e/e2e_hook.sh copies /proc/PID/{maps,smaps,status,limits,fd,task} while the crashed thread
# waits in its handler, and the demo's oracle lists its own threads and descriptors. The expected
# text is computed by tests/e2e/e2e_model.py (self-tested on the host: e2e_model_selftest).
set(_e2e_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e)

# e2e_sections_case(name RUN scenario [args...] [ENV VAR=value...] [CHECK_ARGS ...] [GROUP g] [TIMEOUT s])
#   Every ENV setting is also handed to the check, which insists that the handler saw it unchanged.
function(e2e_sections_case name)
  cmake_parse_arguments(PARSE_ARGV 1 E "" "GROUP;TIMEOUT" "RUN;ENV;CHECK_ARGS")
  if(NOT E_GROUP)
    set(E_GROUP e2e)
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 60)
  endif()
  set(env_args "")
  foreach(e IN LISTS E_ENV)
    list(APPEND env_args --env ${e})
  endforeach()
  sovrek_vm_case(NAME e2e_${name}
    COMMAND sh /opt/sovrek/e2e/e2e-case.sh ${E_RUN}
    ENV ${E_ENV}
    INSTALL ${_e2e_dir}/e2e-case.sh=/opt/sovrek/e2e/e2e-case.sh
            ${_e2e_dir}/e2e_hook.sh=/opt/sovrek/e2e/e2e_hook.sh
    TIMEOUT ${E_TIMEOUT} GROUP ${E_GROUP}
    CHECK tests/e2e/check_sections.py ${env_args} ${E_CHECK_ARGS})
endfunction()

set(_e2e_all_on SOVREK_DUMP_ELF_HASH=1 SOVREK_DUMP_MAP=1 SOVREK_DUMP_FDS=1 SOVREK_DUMP_ALL_THREADS=1)

# Every option on: all sections, in order, each against its reading. null-write-worker has four
# threads besides the crashed one; fds opens a file, a pipe, a socket pair and an unlinked file.
e2e_sections_case(all_on RUN null-write-worker ENV ${_e2e_all_on} CHECK_ARGS --other-threads 4)
e2e_sections_case(fds RUN fds ENV ${_e2e_all_on} CHECK_ARGS --other-threads 0)
# A crash inside a library: with dump_elf_hash its build-id entry carries the file's MD5.
e2e_sections_case(all_on_lib RUN lib-crash ENV ${_e2e_all_on} CHECK_ARGS --other-threads 0 --expect-digest)
# Every option off: no memory map, open files or other threads; memory info all the same.
e2e_sections_case(options_off RUN null-write-worker
  ENV SOVREK_DUMP_ELF_HASH=0 SOVREK_DUMP_MAP=0 SOVREK_DUMP_FDS=0 SOVREK_DUMP_ALL_THREADS=0
  CHECK_ARGS --other-threads 4)

# Whitelists and limits on many-threads 6: besides the crashed mt-3 there are sovrek_demo (the main
# thread, first in the list), mt-1, mt-2, mt-4, mt-5 and mt-6. The tokens are base64 of:
#   Xm10LVsxMl0k ^mt-[12]$   XmRlbW8k ^demo$   ZGVtbw== demo   dC01 t-5   bXQt*Ng== mt-6 (with a stray *)
#   KA== (   bXQtWw== mt-[   YXsyLDF9 a{2,1}   Xm10LTQk ^mt-4$   AA== "" (a zero byte)
#   bXQtMXw= mt-1|   fG10LTI= |mt-2   Xm10LTUk ^mt-5$   Xm10LTIk ^mt-2$   XnNvdnJla19kZW1vJA== ^sovrek_demo$
#   Xm5vdGhpbmck ^nothing$   Xg== ^   Xm10LQ== ^mt-
# The check works out the kept threads and the summary itself from the demo's thread names.
set(_e2e_threads_table
  "wl_anchored|Xm10LVsxMl0k|XmRlbW8k"
  "wl_unanchored|ZGVtbw==|dC01"
  "wl_bad_base64|bXQ|A===|!!!!|bXQt*Ng=="
  "wl_bad_regex|KA==|bXQtWw==|YXsyLDF9|Xm10LTQk"
  "wl_empty_pattern|AA==|bXQtMXw=|fG10LTI=|Xm10LTUk"
  "wl_empty_tokens|||Xm10LTIk|||XnNvdnJla19kZW1vJA==|"
  "wl_only_separators||||"
  "wl_no_match|Xm5vdGhpbmck"
  "wl_caret|Xg=="
  "wl_and_max_2|Xm10LQ==")
foreach(row IN LISTS _e2e_threads_table)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} case_name)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${row}" ${bar} -1 whitelist)
  set(limit 0)
  if(case_name STREQUAL "wl_and_max_2")
    set(limit 2)
  endif()
  e2e_sections_case(${case_name} RUN many-threads 6
    ENV "SOVREK_WHITELIST=${whitelist}" SOVREK_ALL_THREADS_MAX=${limit} CHECK_ARGS --other-threads 6)
endforeach()
foreach(limit_case "max_0|0" "max_negative|-3" "max_1|1" "max_more_than_threads|50")
  string(REPLACE "|" ";" parts "${limit_case}")
  list(GET parts 0 case_name)
  list(GET parts 1 limit)
  e2e_sections_case(${case_name} RUN many-threads 6
    ENV SOVREK_ALL_THREADS_MAX=${limit} CHECK_ARGS --other-threads 6)
endforeach()

# A library whose code does not start at its file offset (lld puts the executable segment 64 KiB
# higher in memory than in the file): a crash in it binds its map, and the memory map section must
# show that map's load bias, the value its program headers give. Built by hand rather than as a
# library target, so that the boot does not pack it over the demo's own libsovrek_demo_a.so; the
# case puts its directory first on the library path. (crashkit, with sovrek_demo_b, comes later.)
find_program(E2E_LD_LLD ld.lld)
if(E2E_LD_LLD AND CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_e2e_biased ${CMAKE_CURRENT_BINARY_DIR}/e2e_biased)
  # The demo's flags (crashkit/demo): GCC folds identical functions unless told not to.
  set(_e2e_no_icf "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(_e2e_no_icf -fno-ipa-icf)
  endif()
  # A compiler that cross-compiles by a target option (clang) needs it on this command line too.
  set(_e2e_target "")
  if(CMAKE_CXX_COMPILER_TARGET)
    set(_e2e_target ${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET})
  endif()
  file(MAKE_DIRECTORY ${_e2e_biased}/bin)
  file(CREATE_LINK ${E2E_LD_LLD} ${_e2e_biased}/bin/ld.lld SYMBOLIC)
  add_custom_command(OUTPUT ${_e2e_biased}/libsovrek_demo_a.so
    COMMAND ${CMAKE_CXX_COMPILER} ${_e2e_target} -shared -fPIC -O2 -fno-optimize-sibling-calls ${_e2e_no_icf} -fno-exceptions
            -I${CMAKE_SOURCE_DIR}/crashkit/demo -B${_e2e_biased}/bin -fuse-ld=lld -Wl,-soname,libsovrek_demo_a.so
            -o ${_e2e_biased}/libsovrek_demo_a.so ${CMAKE_SOURCE_DIR}/crashkit/demo/lib_a.cc $<TARGET_FILE:sovrek_demo_b>
    DEPENDS ${CMAKE_SOURCE_DIR}/crashkit/demo/lib_a.cc ${CMAKE_SOURCE_DIR}/crashkit/demo/demo.h sovrek_demo_b
    COMMENT "libsovrek_demo_a.so with a load bias (lld)")
  add_custom_target(e2e_biased_lib ALL DEPENDS ${_e2e_biased}/libsovrek_demo_a.so)
  sovrek_vm_case(NAME e2e_load_bias
    COMMAND sh /opt/sovrek/e2e/e2e-case.sh lib-crash
    ENV ${_e2e_all_on} LD_LIBRARY_PATH=/opt/sovrek/e2e/biased:/opt/sovrek/lib:/opt/sovrek/unwind
    INSTALL ${_e2e_dir}/e2e-case.sh=/opt/sovrek/e2e/e2e-case.sh ${_e2e_dir}/e2e_hook.sh=/opt/sovrek/e2e/e2e_hook.sh
            ${_e2e_biased}/libsovrek_demo_a.so=/opt/sovrek/e2e/biased/libsovrek_demo_a.so
    TIMEOUT 60 GROUP e2e
    CHECK tests/e2e/check_sections.py --other-threads 0 --expect-digest --expect-bias /opt/sovrek/e2e/biased/libsovrek_demo_a.so)
endif()

# The large processes, in their own boot: every thread and every map accounted for, the dump done
# (status 0) within the dumper's 30-second alarm and its earlier deadlines.
e2e_sections_case(threads_1000 RUN many-threads 1000 ENV ${_e2e_all_on}
  CHECK_ARGS --other-threads 1000 GROUP e2e_big TIMEOUT 150)
e2e_sections_case(maps_10000 RUN many-maps 10000 ENV ${_e2e_all_on}
  CHECK_ARGS --other-threads 0 --maps-at-least 10000 GROUP e2e_big TIMEOUT 150)
# At 30,000 maps the memory map and smaps sections are the longest work of the dump; they must
# still come out whole, before any of the dump's deadlines.
e2e_sections_case(maps_30000 RUN many-maps 30000 ENV ${_e2e_all_on}
  CHECK_ARGS --other-threads 0 --maps-at-least 30000 GROUP e2e_big TIMEOUT 150)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME e2e_model_selftest COMMAND ${Python3_EXECUTABLE} ${_e2e_dir}/test_e2e_model.py)
    set_tests_properties(e2e_model_selftest PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endif()
endif()
