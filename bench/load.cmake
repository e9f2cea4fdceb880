# Connection-per-request load benchmark of the server against a minimal
# reference server (both started as child processes by the benchmark).
# apireq_free is wrapped so that the benchmark sees every request released,
# with the pool blocks of its whole life.
add_executable(load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_compile_options(load_bench PRIVATE ${APIUTIL_WARN})
target_link_options(load_bench PRIVATE -Wl,--wrap=apireq_free)
target_link_libraries(load_bench PRIVATE apiutil_static pthread)
# The loopback port picker the tests use.
target_include_directories(load_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
