# Text helpers and maps (host and qemu); thread snapshots of a forked child (host; they skip without
# ptrace, as under qemu).
sovrek_add_gtest(NAME snapshot_text_maps_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_maps_test.cc
  LIBS sovrek_snapshot)
sovrek_add_gtest(NAME snapshot_threads_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/threads_test.cc
  LIBS sovrek_snapshot pthread)
