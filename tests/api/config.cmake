# The SMTP settings and the configuration export and import.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS cvx_api cvx_store cvx_configexport cvx_test_api)
