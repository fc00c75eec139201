quilm_add_bench(bench_drovane SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_drovane.cpp LIBS drovane)
