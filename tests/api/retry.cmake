# Retry, replay and dry run of a job: on a real store, and with the routing service on PostgreSQL.
cvx_api_tests(
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/retry_test.cpp ${PROJECT_SOURCE_DIR}/tests/driver/engines/servers.cpp
  LIBS cvx_api cvx_test_api cvx_assurance cvx_driver cvx_sql cvx_sql_firebird cvx_sql_mysql cvx_sql_postgres
       PkgConfig::FBCLIENT SQLite::SQLite3)
