# Tests of the ELF folder: oracle and malformed-input tests over the fixtures (dumper/CMakeLists.txt
# defines them), fuzzers, the lookup benchmark.

if(TARGET sovrek_elf_fixtures)
  set(elf_test_libs sovrek_lzma_encoder sovrek_elf sovrek_memory sovrek_cfi sovrek_snapshot)
  set(elf_test_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_oracle_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_bind_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_malformed_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_debugdata_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_symbol_budget_test.cc)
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
