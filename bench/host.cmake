# The host's road through the C interface, beside a bare thread spawn with two channel hops.
quilm_add_bench(bench_host SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_host.cpp LIBS quilm_core)
