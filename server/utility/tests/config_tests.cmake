# Tests of the configuration units: vocabulary, process options and the
# configuration-server client (the latter on the fixed port 4321).

libsmtp_gtest(config_vocabulary_tests
  SOURCES config_vocabulary_test.cpp config_test_main.cpp
  LIBS libsmtp logs http database
  LABELS config)

libsmtp_gtest(tavrin_option_tests
  SOURCES tavrin_option_test.cpp config_test_main.cpp config_log_capture_t.h
  LIBS libsmtp logs http database
  LABELS config)

add_executable(http_read_config_server_helper http_read_config_server_helper.cpp)
target_link_libraries(http_read_config_server_helper PRIVATE libsmtp logs Qt5::Core)
libsmtp_warnings(http_read_config_server_helper)

# listen_owner_t is private to libsmtp: its tests compile it in.
libsmtp_gtest(http_read_config_server_tests
  SOURCES http_read_config_server_test.cpp listen_owner_test.cpp config_test_main.cpp config_log_capture_t.h
          ${PROJECT_SOURCE_DIR}/server/utility/listen_owner_t.cpp
  LIBS libsmtp logs http database
  LABELS config
  RESOURCE_LOCK config_server_4321)
target_include_directories(http_read_config_server_tests PRIVATE ${LIBSMTP_TEST_DIR})
target_compile_definitions(http_read_config_server_tests PRIVATE
  CONFIG_HELPER="$<TARGET_FILE:http_read_config_server_helper>")
add_dependencies(http_read_config_server_tests http_read_config_server_helper)
