# Destination routing: the endpoints and error mappings.
cvx_test(test_api_routing SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_test.cpp LIBS cvx_api cvx_test_api)
