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
target_link_libraries(android_log INTERFACE ${ANDROID_LOG_LIBRARY})
get_filename_component(ANDROID_LOG_LIBRARY_DIR ${ANDROID_LOG_LIBRARY} DIRECTORY)
# Debian puts liblog outside the loader's default path.
if(NOT ANDROID)
  target_link_options(android_log INTERFACE "LINKER:-rpath,${ANDROID_LOG_LIBRARY_DIR}")
endif()
