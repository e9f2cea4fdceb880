# Transfer call benchmark: client call of a small JSON action through the
# library's transfer server, beside a minimal socket-pair-plus-datagram
# reference (both servers started as child processes by the benchmark).
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
target_compile_options(transfer_bench PRIVATE ${APIUTIL_WARN})
target_link_libraries(transfer_bench PRIVATE apiutil_static pthread)
