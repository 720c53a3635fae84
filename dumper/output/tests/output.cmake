find_package(Threads REQUIRED)
sovrek_add_gtest(NAME output_format_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/format_test.cc
  LIBS sovrek_output)
sovrek_add_gtest(NAME output_writer_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/writer_test.cc
  LIBS sovrek_output Threads::Threads)
sovrek_add_gtest(NAME output_escape_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/escape_test.cc
  LIBS sovrek_output)
sovrek_add_gtest(NAME output_tombstone_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tombstone_output_test.cc
  LIBS sovrek_output Threads::Threads)
sovrek_add_gtest(NAME output_civil_time_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/civil_time_test.cc
  LIBS sovrek_output)
