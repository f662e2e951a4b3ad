# The SMTP settings and the configuration export and import.
cvx_test(test_api_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS cvx_api cvx_store cvx_configexport cvx_test_api)
