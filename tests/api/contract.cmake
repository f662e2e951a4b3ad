# The API reference against the router's route table and the records' JSON keys.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_test.cpp ${CMAKE_CURRENT_LIST_DIR}/contract_answers_test.cpp
  LIBS cvx_api cvx_domain cvx_driver cvx_assurance cvx_service cvx_logging cvx_target cvx_transfer_repair
       cvx_transfer_table cvx_configexport cvx_analysisexport cvx_analyzer cvx_store cvx_test_api yaml-cpp
  DEFINITIONS CVX_API_DOCS="${PROJECT_SOURCE_DIR}/docs/api")
