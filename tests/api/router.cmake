cvx_api_tests(SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_test.cpp LIBS cvx_api cvx_test_wsclient)
