find_package(CURL REQUIRED)
quilm_add_bench(bench_accounts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_accounts.cpp
  LIBS qc_accounts qc_sync qc_quilm quilm_test_sync_server CURL::libcurl SQLite::SQLite3)
