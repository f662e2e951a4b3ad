# The API reference against the router's route table and the records' JSON keys.
cvx_test(test_api_contract SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_test.cpp
  LIBS cvx_api cvx_domain cvx_driver cvx_assurance cvx_service cvx_logging yaml-cpp)
target_compile_definitions(test_api_contract PRIVATE CVX_API_DOCS="${PROJECT_SOURCE_DIR}/docs/api")
