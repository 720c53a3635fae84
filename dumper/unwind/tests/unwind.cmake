# The stepping loop over hand-made maps, images and CFI sections, reading this test's own memory:
# host (ASan/UBSan) and qemu (the parts that read memory skip there).
sovrek_add_gtest(NAME unwind_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unwind_test.cc
  LIBS sovrek_unwind)
# Seeds: .eh_frame instructions of real AArch64 images over stacks of frame records (written with
# the ELF fuzzers' seeds).
sovrek_add_fuzzer(NAME unwind_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unwind_fuzzer.cc
  LIBS sovrek_unwind CORPUS ${SOVREK_FUZZ_SEED_DIR}/unwind SECONDS 20)
if(TARGET unwind_fuzzer AND TARGET sovrek_fuzz_seeds)
  add_dependencies(unwind_fuzzer sovrek_fuzz_seeds)
endif()
