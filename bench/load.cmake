# Connection-per-request load benchmark of the server against a minimal
# reference server (both started as child processes by the benchmark).
add_executable(load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_compile_options(load_bench PRIVATE ${APIUTIL_WARN})
target_link_libraries(load_bench PRIVATE apiutil_static pthread)
