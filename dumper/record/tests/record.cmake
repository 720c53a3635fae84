# Record sections over hand-made snapshots, frames and maps: host (ASan/UBSan) and qemu (the parts
# that read our own memory skip there).
sovrek_add_gtest(NAME record_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_head_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_sections_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/cause_test.cc
  LIBS sovrek_record)
