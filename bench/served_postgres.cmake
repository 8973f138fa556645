# The served table of 48 Int32 fields and 10^5 rows (a unique key on the
# first field) through the remote engine, loopback TCP and the in-process
# server, against PostgreSQL through libpq (postgresql, libpq-dev; bench.sh
# installs them and runs a throw-away cluster for this benchmark only).
find_package(PostgreSQL)
if(PostgreSQL_FOUND)
  revurov_bench(served_postgres revurov_server revurov_engine PostgreSQL::PostgreSQL)
  target_include_directories(bench_served_postgres PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_served_postgres PRIVATE revurov_test_in_process_server)
endif()
