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
