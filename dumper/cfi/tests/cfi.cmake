# The DWARF CFI reader and CFA program: unit tests over hand-made sections (host and qemu).
sovrek_add_gtest(NAME cfi_reader_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cfi_reader_test.cc
  LIBS sovrek_cfi)
sovrek_add_gtest(NAME cfi_program_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cfi_program_test.cc
  LIBS sovrek_cfi)
sovrek_add_gtest(NAME cfi_rows_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cfi_rows_test.cc
  LIBS sovrek_cfi)

# Oracle: real AArch64 libraries built here with the cross compiler, checked against binutils'
# readelf (host tree only). One library per kind of call-frame information, plus the ELF tests'
# fixtures when that tree builds them.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(CFI_FX_CC aarch64-linux-gnu-gcc)
  find_program(CFI_FX_READELF aarch64-linux-gnu-readelf)
  find_program(CFI_FX_OBJCOPY aarch64-linux-gnu-objcopy)
  if(CFI_FX_CC AND CFI_FX_READELF AND CFI_FX_OBJCOPY)
    set(cfi_fx_dir ${CMAKE_CURRENT_BINARY_DIR}/cfi-fixtures)
    set(cfi_fx_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/oracle/cfi_oracle_lib.c)
    file(MAKE_DIRECTORY ${cfi_fx_dir})
    set(cfi_fixtures "")
    # cfi_fixture(name strip-eh-frame flags...)
    function(cfi_fixture name strip)
      set(out ${cfi_fx_dir}/${name})
      set(post "")
      if(strip)
        set(post COMMAND ${CFI_FX_OBJCOPY} --remove-section=.eh_frame --remove-section=.eh_frame_hdr ${out})
      endif()
      add_custom_command(OUTPUT ${out}
        COMMAND ${CFI_FX_CC} -shared -fPIC ${ARGN} ${cfi_fx_src} -o ${out}
        ${post}
        DEPENDS ${cfi_fx_src} COMMENT "CFI fixture ${name}" VERBATIM)
      set(cfi_fixtures ${cfi_fixtures} ${out} PARENT_SCOPE)
    endfunction()
    cfi_fixture(libcfi_eh.so OFF -O2 -fasynchronous-unwind-tables)
    cfi_fixture(libcfi_eh_o0.so OFF -O0 -fasynchronous-unwind-tables)
    cfi_fixture(libcfi_debugframe.so ON -O2 -g -fno-asynchronous-unwind-tables -fno-unwind-tables
                -nostdlib -Wl,--no-eh-frame-hdr)
    cfi_fixture(libcfi_pac.so OFF -O2 -fasynchronous-unwind-tables -mbranch-protection=standard)
    add_custom_target(cfi_fixtures ALL DEPENDS ${cfi_fixtures})

    set(cfi_oracle_files ${cfi_fixtures})
    if(TARGET sovrek_elf_fixtures AND SOVREK_ELF_FIXTURE_DIR)
      foreach(f libsovrek_eh.so libsovrek_debugframe.so libsovrek_large.so sovrek_pie)
        list(APPEND cfi_oracle_files ${SOVREK_ELF_FIXTURE_DIR}/${f})
      endforeach()
    endif()
    sovrek_add_gtest(NAME cfi_oracle_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cfi_oracle_test.cc
      LIBS sovrek_cfi sovrek_memory)
    string(REPLACE ";" "\\;" cfi_oracle_list "${cfi_oracle_files}")
    target_compile_definitions(cfi_oracle_test PRIVATE CFI_ORACLE_READELF="${CFI_FX_READELF}"
                               "CFI_ORACLE_FIXTURES=\"${cfi_oracle_list}\"")
    add_dependencies(cfi_oracle_test cfi_fixtures)
    if(TARGET sovrek_elf_fixtures)
      add_dependencies(cfi_oracle_test sovrek_elf_fixtures)
    endif()
  endif()
endif()

# Fuzzers (host tree with SOVREK_FUZZ). The CFI sources are compiled into each fuzzer so that
# libFuzzer's coverage instrumentation sees them; seeds are cut from the oracle fixtures.
if(SOVREK_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  list(TRANSFORM sovrek_cfi_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE cfi_fuzz_sources)
  set(cfi_seed_section ${CMAKE_CURRENT_BINARY_DIR}/cfi-corpus-section)
  set(cfi_seed_program ${CMAKE_CURRENT_BINARY_DIR}/cfi-corpus-program)
  find_package(Python3 COMPONENTS Interpreter)
  if(TARGET cfi_fixtures AND Python3_Interpreter_FOUND)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cfi-seeds.stamp
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_cfi_seeds.py
              ${CFI_FX_READELF} ${cfi_seed_section} ${cfi_seed_program} ${cfi_oracle_files}
      COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/cfi-seeds.stamp
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_cfi_seeds.py ${cfi_fixtures}
      COMMENT "CFI fuzzer seeds" VERBATIM)
    add_custom_target(cfi_fuzz_seeds ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/cfi-seeds.stamp)
    if(TARGET sovrek_elf_fixtures)
      add_dependencies(cfi_fuzz_seeds sovrek_elf_fixtures)
    endif()
  endif()
  sovrek_add_fuzzer(NAME cfi_section_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/cfi_section_fuzzer.cc ${cfi_fuzz_sources}
    LIBS sovrek_common sovrek_memory sovrek_snapshot CORPUS ${cfi_seed_section} SECONDS 30)
  sovrek_add_fuzzer(NAME cfi_program_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/cfi_program_fuzzer.cc ${cfi_fuzz_sources}
    LIBS sovrek_common sovrek_memory sovrek_snapshot CORPUS ${cfi_seed_program} SECONDS 30)
  # The same programs repeated up to and past the number of instructions a step may run.
  sovrek_add_fuzzer(NAME cfi_program_limit_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/cfi_program_fuzzer.cc ${cfi_fuzz_sources}
    LIBS sovrek_common sovrek_memory sovrek_snapshot CORPUS ${cfi_seed_program} SECONDS 15)
  if(TARGET cfi_program_limit_fuzzer)
    target_compile_definitions(cfi_program_limit_fuzzer PRIVATE CFI_FUZZ_REPEAT=1)
  endif()
endif()
