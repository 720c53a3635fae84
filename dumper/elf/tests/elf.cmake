# Tests of the ELF folder: oracle and malformed-input tests over the fixtures (dumper/CMakeLists.txt
# defines them), fuzzers, the lookup benchmark.

if(TARGET sovrek_elf_fixtures)
  set(elf_test_libs sovrek_lzma_encoder sovrek_elf sovrek_memory sovrek_cfi sovrek_snapshot)
  set(elf_test_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_oracle_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_bind_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_mapped_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_malformed_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_debugdata_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_symbol_budget_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_loaded_symbol_test.cc)
  # Labelled lzma: with the XZ decoder tests among them, these are what a tree built against another
  # liblzma (SOVREK_XZ_SOURCE_DIR) must pass.
  sovrek_add_gtest(NAME elf_tests SOURCES ${elf_test_sources} LIBS ${elf_test_libs} LABELS lzma)
  target_compile_definitions(elf_tests PRIVATE SOVREK_ELF_FIXTURES="${SOVREK_ELF_FIXTURE_DIR}")
  add_dependencies(elf_tests sovrek_elf_fixtures)
endif()

if(TARGET sovrek_elf_fixtures AND NOT CMAKE_CROSSCOMPILING)
  # The fuzzer flag instruments only a target's own sources, so the parser is compiled into each fuzzer
  # (instead of linking sovrek_elf) to give libFuzzer coverage of it.
  list(TRANSFORM sovrek_elf_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE elf_sources)
  set(elf_fuzz_libs sovrek_lzma_encoder sovrek_common sovrek_memory sovrek_cfi sovrek_snapshot)
  set(seeds ${SOVREK_FUZZ_SEED_DIR})
  sovrek_add_fuzzer(NAME elf_image_fuzzer
                    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_image_fuzzer.cc ${elf_sources}
                    LIBS ${elf_fuzz_libs} SECONDS 25
                    CORPUS ${SOVREK_ELF_FIXTURE_DIR}/corpus-image ${seeds}/image)
  sovrek_add_fuzzer(NAME elf_debugdata_fuzzer
                    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_debugdata_fuzzer.cc ${elf_sources}
                    LIBS ${elf_fuzz_libs} CORPUS ${SOVREK_ELF_FIXTURE_DIR}/corpus-debugdata SECONDS 25)
  # A map bound through its file and through the memory of a process (this one).
  sovrek_add_fuzzer(NAME elf_bind_fuzzer
                    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_bind_fuzzer.cc ${elf_sources}
                    LIBS ${elf_fuzz_libs} CORPUS ${seeds}/bind SECONDS 25)
  # The unwind-section readers of real images and of their decoded debug data, stepping.
  sovrek_add_fuzzer(NAME elf_cfi_fuzzer
                    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_cfi_fuzzer.cc ${elf_sources}
                    LIBS ${elf_fuzz_libs} CORPUS ${seeds}/cfi SECONDS 25)
  sovrek_add_fuzzer(NAME elf_build_id_fuzzer
                    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_build_id_fuzzer.cc ${elf_sources}
                    LIBS ${elf_fuzz_libs} CORPUS ${seeds}/build-id SECONDS 10)
  foreach(f elf_image_fuzzer elf_debugdata_fuzzer elf_bind_fuzzer elf_cfi_fuzzer elf_build_id_fuzzer)
    if(TARGET ${f})
      add_dependencies(${f} sovrek_elf_fixtures sovrek_fuzz_seeds)
    endif()
  endforeach()
endif()

if(TARGET sovrek_elf_fixtures)
  sovrek_add_benchmark(NAME elf_lookup_benchmark SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_lookup_benchmark.cc
                       LIBS ${elf_test_libs})
  if(TARGET elf_lookup_benchmark)
    target_compile_definitions(elf_lookup_benchmark PRIVATE SOVREK_ELF_FIXTURES="${SOVREK_ELF_FIXTURE_DIR}")
    add_dependencies(elf_lookup_benchmark sovrek_elf_fixtures)
  endif()
endif()

# Hostile images in the test bed: a waiting process maps images made to stall symbol lookup (65,531
# symbol tables of 2^62 bytes, identical or distinct; a table of a million entries, from its file and
# from a memfd, read through the process) or the CFA program (a million restores), and each is dumped with its pc in
# the image and its stack full of words pointing there.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  find_package(Python3 COMPONENTS Interpreter)
  set(_elf_hostile ${CMAKE_CURRENT_BINARY_DIR}/hostile)
  set(_elf_hostile_images libsymtabs_same.so libsymtabs_distinct.so libsymtab_big.so libcfa_restores.so)
  list(TRANSFORM _elf_hostile_images PREPEND ${_elf_hostile}/ OUTPUT_VARIABLE _elf_hostile_files)
  add_custom_command(OUTPUT ${_elf_hostile_files}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/make_hostile_images.py ${_elf_hostile}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/make_hostile_images.py
    COMMENT "Hostile ELF images for the test bed")
  add_custom_target(elf_hostile_images ALL DEPENDS ${_elf_hostile_files})
  add_executable(hostile_target tests/vm/hostile_target.c)
  sovrek_vm_case(NAME elf_hostile_images
    COMMAND sh /opt/sovrek/elf/hostile-case.sh symtabs_same=/data/hostile/libsymtabs_same.so
            symtabs_distinct=/data/hostile/libsymtabs_distinct.so symtab_big=/data/hostile/libsymtab_big.so
            symtab_big_memory=memfd:/data/hostile/libsymtab_big.so cfa_restores=/data/hostile/libcfa_restores.so
    INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/hostile-case.sh=/opt/sovrek/elf/hostile-case.sh
            hostile_target=/opt/sovrek/bin/hostile_target
            ${_elf_hostile}/libsymtabs_same.so=/data/hostile/libsymtabs_same.so
            ${_elf_hostile}/libsymtabs_distinct.so=/data/hostile/libsymtabs_distinct.so
            ${_elf_hostile}/libsymtab_big.so=/data/hostile/libsymtab_big.so
            ${_elf_hostile}/libcfa_restores.so=/data/hostile/libcfa_restores.so
    TIMEOUT 150 GROUP elf_hostile
    CHECK tests/vm/check_hostile.py)
endif()

# The run's budgets in the test bed (budget-case.sh): a recursion 20 and 250 deep through a function
# whose CFA program runs 500,000 instructions, chains through 40 and 60 copies of a stripped
# library whose .gnu_debugdata decodes to 128 MiB, and a process named with raw control bytes, each
# crashed for real and dumped under budget_exec for its peak memory. The library is built small
# (its debug data is about 20 KB of XZ) and copied in the guest.
if(CMAKE_SYSTEM_PROCESSOR MATCHES aarch64)
  enable_language(ASM)
  find_package(Python3 COMPONENTS Interpreter)
  add_executable(budget_target tests/vm/budget_target.c tests/vm/budget_cfa_heavy.S)
  target_link_libraries(budget_target PRIVATE sovrek_handler ${CMAKE_DL_LIBS})
  add_executable(budget_exec ${PROJECT_SOURCE_DIR}/testbed/bench/bench_exec.c)
  add_library(budget_dd_full SHARED tests/vm/budget_dd_lib.c)
  target_compile_options(budget_dd_full PRIVATE -O1 -fno-optimize-sibling-calls -fno-inline)
  set(_budget_dd ${CMAKE_CURRENT_BINARY_DIR}/budget/libbudget_dd.so)
  add_custom_command(OUTPUT ${_budget_dd}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/budget
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/make_budget_debugdata.py
            ${CMAKE_OBJCOPY} ${CMAKE_STRIP} $<TARGET_FILE:budget_dd_full> ${_budget_dd}
    DEPENDS budget_dd_full ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/make_budget_debugdata.py
    COMMENT "A library whose .gnu_debugdata decodes to 128 MiB")
  add_custom_target(budget_dd_library ALL DEPENDS ${_budget_dd})
  sovrek_vm_case(NAME elf_run_budgets
    COMMAND sh /opt/sovrek/budget/budget-case.sh
    INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/budget-case.sh=/opt/sovrek/budget/budget-case.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/vm/budget-dumpers.sh=/opt/sovrek/budget/budget-dumpers.sh
            budget_target=/opt/sovrek/bin/budget_target budget_exec=/opt/sovrek/bin/budget_exec
            ${_budget_dd}=/data/budget/libbudget_dd.so
    TIMEOUT 150 GROUP budgets
    CHECK tests/vm/check_budget.py)
endif()
