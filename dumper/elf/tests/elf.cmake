# Tests of the ELF subsystem: fixtures, oracle and malformed-input tests, fuzzers, the lookup benchmark.
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/fixtures.cmake)

if(TARGET sovrek_elf_fixtures)
  set(elf_test_libs sovrek_elf sovrek_memory sovrek_cfi sovrek_snapshot LibLZMA::LibLZMA)
  set(elf_test_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_oracle_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_bind_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_malformed_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/elf_debugdata_test.cc)
  sovrek_add_gtest(NAME elf_tests SOURCES ${elf_test_sources} LIBS ${elf_test_libs})
  target_compile_definitions(elf_tests PRIVATE SOVREK_ELF_FIXTURES="${SOVREK_ELF_FIXTURE_DIR}")
  add_dependencies(elf_tests sovrek_elf_fixtures)
endif()
