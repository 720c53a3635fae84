# The Android log, found the way an NDK build finds it (`log`). Debian's
# android-liblog-dev keeps the header under include/android and the library
# under lib/<triplet>/android, so both are searched there as well.
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(ANDROID_LOG_LIBRARY NAMES log PATH_SUFFIXES android)
if(NOT ANDROID_LOG_INCLUDE_DIR OR NOT ANDROID_LOG_LIBRARY)
  message(FATAL_ERROR "Android log (android/log.h, liblog) not found")
endif()
add_library(android_log INTERFACE)
target_include_directories(android_log SYSTEM INTERFACE ${ANDROID_LOG_INCLUDE_DIR})
# A target whose property SOVREK_LOG_ON_DEMAND is true (the dumper) gets the header but not the
# library: it opens the library by the name SOVREK_LIBLOG_NAME when it first logs.
target_link_libraries(android_log INTERFACE
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:SOVREK_LOG_ON_DEMAND>>>:${ANDROID_LOG_LIBRARY}>)
if(ANDROID)
  set(SOVREK_LIBLOG_NAME liblog.so)
else()
  # The name the loader knows the library by, its soname (Debian: liblog.so.0).
  get_filename_component(SOVREK_LIBLOG_NAME ${ANDROID_LOG_LIBRARY} NAME)
  if(CMAKE_READELF)
    execute_process(COMMAND ${CMAKE_READELF} -d ${ANDROID_LOG_LIBRARY}
                    OUTPUT_VARIABLE liblog_dynamic ERROR_QUIET)
    if(liblog_dynamic MATCHES "Library soname: \\[([^]]+)\\]")
      set(SOVREK_LIBLOG_NAME ${CMAKE_MATCH_1})
    endif()
  endif()
endif()
get_filename_component(ANDROID_LOG_LIBRARY_DIR ${ANDROID_LOG_LIBRARY} DIRECTORY)
# Debian puts liblog outside the loader's default path.
if(NOT ANDROID)
  target_link_options(android_log INTERFACE "LINKER:-rpath,${ANDROID_LOG_LIBRARY_DIR}")
endif()
