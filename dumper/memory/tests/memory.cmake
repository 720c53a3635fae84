# Byte sources and remote reads: host (native, ASan/UBSan) and qemu (ptrace/process_vm_readv parts skip).
sovrek_add_gtest(NAME memory_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_test.cc
  LIBS sovrek_memory)
