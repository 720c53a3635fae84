# The stepping loop over hand-made maps, images and CFI sections, reading this test's own memory:
# host (ASan/UBSan) and qemu (the parts that read memory skip there).
sovrek_add_gtest(NAME unwind_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unwind_test.cc
  LIBS sovrek_unwind)
sovrek_add_fuzzer(NAME unwind_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unwind_fuzzer.cc
  LIBS sovrek_unwind SECONDS 20)
