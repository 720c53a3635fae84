# Tests of the ELF folder: oracle and malformed-input tests over the fixtures (dumper/CMakeLists.txt
# defines them), fuzzers, the lookup benchmark.

if(TARGET sovrek_elf_fixtures)
  set(elf_test_libs sovrek_lzma_encoder sovrek_elf sovrek_memory sovrek_cfi sovrek_snapshot)
  set(elf_test_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_oracle_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_bind_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_malformed_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_debugdata_test.cc)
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
