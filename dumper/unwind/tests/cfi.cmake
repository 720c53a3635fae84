# The DWARF CFI reader and CFA program: unit tests over hand-made sections (host and qemu).
sovrek_add_gtest(NAME cfi_reader_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cfi_reader_test.cc
  LIBS sovrek_cfi)
sovrek_add_gtest(NAME cfi_program_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cfi_program_test.cc
  LIBS sovrek_cfi)
