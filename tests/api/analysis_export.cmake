# The analysis-export import endpoints.
cvx_test(test_api_analysis_export SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_export_test.cpp
  LIBS cvx_api cvx_store cvx_driver cvx_test_api)
