quilm_add_bench(bench_crypto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_crypto.cpp LIBS qc_crypto)
