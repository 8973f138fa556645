# A dataset's Locate of the last of 10^5 records by a field without index
# over loopback TCP (the handler evaluates the filter with the dictionary's
# filter engine) against SQLite in memory finding the same row with
# SELECT ... WHERE ... LIMIT 1 (libsqlite3-dev; bench.sh installs it).
find_package(SQLite3)
if(SQLite3_FOUND)
  revurov_bench(dataset_locate revurov_client SQLite::SQLite3)
  target_include_directories(bench_dataset_locate PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_dataset_locate PRIVATE revurov_test_command_handler)
endif()
