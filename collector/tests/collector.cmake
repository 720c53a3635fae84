# Host tests of sovrek_collect. Each script starts its own PostgreSQL 15 cluster (and debuginfod
# where it needs one) on loopback and stops it, also when a case fails.
find_program(COLLECTOR_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(_collector_env COLLECT=$<TARGET_FILE:sovrek_collect> SYMBOLIZE=$<TARGET_FILE:sovrek_symbolize>
    PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/tests:${PROJECT_SOURCE_DIR}/symbolizer/tests
    FIXTURES=${PROJECT_BINARY_DIR}/symbolizer/fixtures ASAN_OPTIONS=detect_leaks=0)
add_test(NAME collector_api
  COMMAND ${CMAKE_COMMAND} -E env ${_collector_env}
          ${COLLECTOR_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_test.py)
set_tests_properties(collector_api PROPERTIES TIMEOUT 240 LABELS collector)
find_program(COLLECTOR_DEBUGINFOD debuginfod)
add_test(NAME collector_work
  COMMAND ${CMAKE_COMMAND} -E env ${_collector_env}
          ${COLLECTOR_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/work_test.py)
set_tests_properties(collector_work PROPERTIES TIMEOUT 300 LABELS collector)
# The pages in Debian's Chromium (headless); screenshots land in page-artifacts/ of this tree.
add_test(NAME collector_pages
  COMMAND ${CMAKE_COMMAND} -E env ${_collector_env} ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}/page-artifacts
          ${COLLECTOR_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/pages_test.py)
set_tests_properties(collector_pages PROPERTIES TIMEOUT 240 LABELS collector)
sovrek_add_gtest(NAME collector_html_test SOURCES tests/html_test.cc LIBS collector_server)
sovrek_add_gtest(NAME collector_limiter_test SOURCES tests/limiter_test.cc LIBS collector_server)
sovrek_add_gtest(NAME collector_reply_test SOURCES tests/reply_test.cc LIBS collector_worker)
sovrek_add_gtest(NAME collector_upload_body_test SOURCES tests/upload_body_test.cc
                 LIBS collector_server collector_client)
