# The web clipper beside the bare libraries it rests on: a 1 MiB page from a local server.
find_package(CURL REQUIRED)
quilm_add_bench(bench_clip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_clip.cpp
  LIBS grivol grivol_test_pages CURL::libcurl modest)
