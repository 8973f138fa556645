# Reading a 64 MiB blob through a dataset, with an uncached blob stream in
# 64 KiB reads and with ReadBlobIntoStream, against the remote cursor's own
# BlobRead of the same chunks, over loopback TCP to the test handler.
revurov_bench(blob_stream revurov_client)
target_include_directories(bench_blob_stream PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_blob_stream PRIVATE revurov_test_command_handler)
