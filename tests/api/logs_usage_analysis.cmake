# The log, usage-event, schema analysis and retired migration endpoints.
cvx_api_tests(
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_test.cpp ${CMAKE_CURRENT_LIST_DIR}/usage_analysis_test.cpp
  LIBS cvx_api cvx_store cvx_telemetry cvx_test_api)
