# The shared answers, request decoders, request context and test fixture.
cvx_test(test_api_conventions SOURCES ${CMAKE_CURRENT_LIST_DIR}/conventions_test.cpp LIBS cvx_api cvx_domain)
