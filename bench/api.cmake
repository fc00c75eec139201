find_package(CURL REQUIRED)
quilm_add_bench(bench_api SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_api.cpp
  LIBS qc_api quilm_test_sync_server CURL::libcurl)
