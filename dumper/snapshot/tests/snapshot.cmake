# Text helpers and maps (host and qemu); thread snapshots of a forked child (host; they skip without
# ptrace, as under qemu-user). In the VM the same tests run on a real arm64 kernel, where a skip is
# a failure, together with the snapshot of the real demo process.
find_package(Threads REQUIRED)
sovrek_add_gtest(NAME snapshot_text_maps_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_maps_test.cc
  LIBS sovrek_snapshot)
sovrek_add_gtest(NAME snapshot_threads_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/threads_test.cc
  LIBS sovrek_snapshot Threads::Threads)
sovrek_vm_gtest(NAME snapshot_vm_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/threads_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_maps_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/demo_snapshot_vm_test.cc
  LIBS sovrek_snapshot Threads::Threads
  ENV SOVREK_REQUIRE_PTRACE=1
  TIMEOUT 120 GROUP snap)
if(NOT CMAKE_CROSSCOMPILING)
  sovrek_add_fuzzer(NAME maps_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/maps_fuzzer.cc ${CMAKE_CURRENT_SOURCE_DIR}/maps.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/proc_dir.cc ${CMAKE_CURRENT_SOURCE_DIR}/text.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/line_reader.cc
    LIBS sovrek_common sovrek_output
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/maps
    SECONDS 15)
  # The text helpers and the line reader against models of them, from real /proc texts of the host
  # and the test-bed VM (names, command lines, maps).
  sovrek_add_fuzzer(NAME snapshot_text_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_fuzzer.cc
    LIBS sovrek_snapshot
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/text ${CMAKE_CURRENT_SOURCE_DIR}/tests/corpus/maps
    SECONDS 10)
endif()
