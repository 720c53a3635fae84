# Byte sources, the cursor and remote reads: host (native, ASan/UBSan) and qemu (ptrace/process_vm_readv parts skip).
sovrek_add_gtest(NAME memory_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/tests/cursor_test.cc
  LIBS sovrek_memory)
# The same tests on a real arm64 kernel, where ptrace and process_vm_readv must work.
sovrek_vm_gtest(NAME memory_vm_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_test.cc
  LIBS sovrek_memory
  ENV SOVREK_REQUIRE_PTRACE=1
  TIMEOUT 60 GROUP snap)
# process_vm_readv against ptrace peeks on a traced child, side by side (host tree, not run by CTest).
sovrek_add_benchmark(NAME remote_read_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/remote_read_bench.cc
  LIBS sovrek_memory)
