# The analysis-export import endpoints.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_export_test.cpp
  LIBS cvx_api cvx_store cvx_driver cvx_test_api)
