quilm_add_bench(bench_search SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_search.cpp
  LIBS qc_search qc_models SQLite::SQLite3)
