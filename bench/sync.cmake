# Sync with the local sync server beside the bare work it rests on: the outgoing worker's pass.
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
quilm_add_bench(bench_sync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_sync.cpp
  LIBS qc_sync qc_schema qc_config qc_codec quilm_test_sync_server SQLite::SQLite3 CURL::libcurl)
