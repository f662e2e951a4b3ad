# Destination routing: the endpoints and error mappings.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_test.cpp LIBS cvx_api cvx_test_api)
