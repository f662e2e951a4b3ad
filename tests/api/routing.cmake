# Destination routing: the endpoints and error mappings, and the routing service on real engines.
cvx_test(test_api_routing SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_test.cpp LIBS cvx_api cvx_test_api)
cvx_test(test_api_routing_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_service_test.cpp ${PROJECT_SOURCE_DIR}/tests/driver/engines/servers.cpp
  LIBS cvx_api cvx_test_api cvx_driver cvx_sql cvx_sql_firebird cvx_sql_mysql cvx_sql_postgres PkgConfig::FBCLIENT
       SQLite::SQLite3)
add_dependencies(test_api_routing_service cvx_hfsql_standin)
