# The open files section on this process's own descriptors (host and qemu).
sovrek_add_gtest(NAME record_open_files_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/open_files_test.cc
  LIBS sovrek_record)
