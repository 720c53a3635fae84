# Byte sources and remote reads: host (native, ASan/UBSan) and qemu (ptrace/process_vm_readv parts skip).
sovrek_add_gtest(NAME memory_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_test.cc
  LIBS sovrek_memory)
# The same tests on a real arm64 kernel, where ptrace and process_vm_readv must work.
sovrek_vm_gtest(NAME memory_vm_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_test.cc
  LIBS sovrek_memory
  ENV SOVREK_REQUIRE_PTRACE=1
  TIMEOUT 60 GROUP snap)
