# liblzma for the dumper's XZ decoder (.gnu_debugdata). Two targets:
#   sovrek_lzma          what the decoder links: a static liblzma, so that the dumper carries it
#                        (a device has none)
#   sovrek_lzma_encoder  what tests link to make their XZ inputs
#
# By default both are the system's liblzma: its static archive where the system has one (Debian's
# liblzma-dev ships liblzma.a for every architecture), otherwise its shared library.
#
# With SOVREK_XZ_SOURCE_DIR (an unpacked xz source tree, 5.4.x) liblzma is built here from that tree
# with the project's own toolchain, which is what an Android NDK build needs: sovrek_lzma is the
# single-threaded decoder only, and sovrek_lzma_encoder adds the encoder on top of it for the tests.
# Each of the two is compiled with a configuration of its own (xz/config.h.in): the filter sources,
# which hold both directions, give the decoder library only their decoding half and the encoder
# library only their encoding half, so no symbol is defined twice.
set(SOVREK_XZ_SOURCE_DIR "" CACHE PATH
    "Build liblzma from this xz source tree with the project's toolchain instead of using the system's")

if(NOT SOVREK_XZ_SOURCE_DIR)
  find_package(LibLZMA)
  if(NOT LIBLZMA_FOUND)
    message(FATAL_ERROR "liblzma not found for this target: install its development files, or set "
                        "SOVREK_XZ_SOURCE_DIR to an xz source tree to build it from")
  endif()
  find_library(SOVREK_LZMA_STATIC_LIBRARY NAMES liblzma.a)
  add_library(sovrek_lzma INTERFACE)
  if(SOVREK_LZMA_STATIC_LIBRARY)
    target_include_directories(sovrek_lzma SYSTEM INTERFACE ${LIBLZMA_INCLUDE_DIRS})
    target_link_libraries(sovrek_lzma INTERFACE ${SOVREK_LZMA_STATIC_LIBRARY})
  else()
    message(STATUS "No static liblzma for this target: the dumper will need liblzma at run time")
    target_link_libraries(sovrek_lzma INTERFACE LibLZMA::LibLZMA)
  endif()
  add_library(sovrek_lzma_encoder INTERFACE)
  target_link_libraries(sovrek_lzma_encoder INTERFACE sovrek_lzma)
  return()
endif()

get_filename_component(_xz ${SOVREK_XZ_SOURCE_DIR} ABSOLUTE)
set(_lz ${_xz}/src/liblzma)
if(NOT EXISTS ${_lz}/api/lzma.h OR NOT EXISTS ${_lz}/common/stream_decoder.c)
  message(FATAL_ERROR "SOVREK_XZ_SOURCE_DIR=${SOVREK_XZ_SOURCE_DIR} is not an xz source tree "
                      "(no src/liblzma/api/lzma.h or src/liblzma/common/stream_decoder.c)")
endif()
file(STRINGS ${_lz}/api/lzma/version.h _xz_version_lines REGEX "^#define LZMA_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" _xz_version
       "${_xz_version_lines}")
message(STATUS "liblzma from the xz ${_xz_version} sources in ${_xz}")

# Branch/call/jump filters: the ARM64 one exists from xz 5.4 on.
set(_xz_simple_filters x86 powerpc ia64 arm armthumb sparc)
if(EXISTS ${_lz}/simple/arm64.c)
  list(APPEND _xz_simple_filters arm64)
endif()
set(_xz_filters lzma1 lzma2 delta ${_xz_simple_filters})

# sovrek_xz_library(target DIRECTION decoder|encoder SOURCES ...): one static library with its config.h.
function(sovrek_xz_library target)
  cmake_parse_arguments(X "" "DIRECTION" "SOURCES" ${ARGN})
  string(TOUPPER ${X_DIRECTION} direction)
  set(defines "#define HAVE_${direction}S 1\n")
  foreach(f ${_xz_filters})
    string(TOUPPER ${f} f)
    string(APPEND defines "#define HAVE_${direction}_${f} 1\n")
  endforeach()
  if(X_DIRECTION STREQUAL encoder)
    # The match finders of the LZMA encoder.
    foreach(mf HC3 HC4 BT2 BT3 BT4)
      string(APPEND defines "#define HAVE_MF_${mf} 1\n")
    endforeach()
  endif()
  set(SOVREK_XZ_CODERS "${defines}")
  set(config_dir ${CMAKE_BINARY_DIR}/xz/${X_DIRECTION})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/xz/config.h.in ${config_dir}/config.h @ONLY)

  list(TRANSFORM X_SOURCES PREPEND ${_lz}/)
  add_library(${target} STATIC ${X_SOURCES})
  target_compile_definitions(${target} PRIVATE HAVE_CONFIG_H)
  target_include_directories(${target} PRIVATE ${config_dir} ${_xz}/src/common ${_lz}/common ${_lz}/check
                             ${_lz}/lz ${_lz}/rangecoder ${_lz}/lzma ${_lz}/delta ${_lz}/simple)
  target_include_directories(${target} SYSTEM PUBLIC ${_lz}/api)
  # Someone else's code: its warnings are not ours to act on, and -Werror must not stop the build.
  target_compile_options(${target} PRIVATE -w)
endfunction()

list(TRANSFORM _xz_simple_filters PREPEND simple/ OUTPUT_VARIABLE _xz_simple_sources)
list(TRANSFORM _xz_simple_sources APPEND .c)

# What lzma.h's decoding functions need (single-threaded), and the pieces both directions share.
sovrek_xz_library(sovrek_lzma DIRECTION decoder SOURCES
  common/common.c common/block_util.c common/easy_preset.c common/filter_common.c common/index.c
  common/stream_flags_common.c common/vli_size.c
  common/alone_decoder.c common/auto_decoder.c common/block_buffer_decoder.c common/block_decoder.c
  common/block_header_decoder.c common/easy_decoder_memusage.c common/file_info.c
  common/filter_buffer_decoder.c common/filter_decoder.c common/filter_flags_decoder.c
  common/index_decoder.c common/index_hash.c common/stream_buffer_decoder.c common/stream_decoder.c
  common/stream_flags_decoder.c common/vli_decoder.c
  check/check.c check/crc32_table.c check/crc32_fast.c check/crc64_table.c check/crc64_fast.c
  check/sha256.c
  lz/lz_decoder.c
  lzma/lzma_decoder.c lzma/lzma2_decoder.c lzma/lzma_encoder_presets.c
  delta/delta_common.c delta/delta_decoder.c
  simple/simple_coder.c simple/simple_decoder.c ${_xz_simple_sources})

if(SOVREK_BUILD_TESTS)
  sovrek_xz_library(sovrek_lzma_encoder DIRECTION encoder SOURCES
    common/alone_encoder.c common/block_buffer_encoder.c common/block_encoder.c
    common/block_header_encoder.c common/easy_buffer_encoder.c common/easy_encoder.c
    common/easy_encoder_memusage.c common/filter_buffer_encoder.c common/filter_encoder.c
    common/filter_flags_encoder.c common/index_encoder.c common/stream_buffer_encoder.c
    common/stream_encoder.c common/stream_flags_encoder.c common/vli_encoder.c
    lz/lz_encoder.c lz/lz_encoder_mf.c
    lzma/lzma_encoder.c lzma/lzma_encoder_optimum_fast.c lzma/lzma_encoder_optimum_normal.c
    lzma/fastpos_table.c lzma/lzma2_encoder.c
    rangecoder/price_table.c
    delta/delta_encoder.c
    simple/simple_encoder.c ${_xz_simple_sources})
  target_link_libraries(sovrek_lzma_encoder PUBLIC sovrek_lzma)
endif()
