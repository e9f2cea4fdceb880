# Long-poll benchmark: WaitForChange requests held by the example daemon,
# which it starts from the build tree (or --daemon PATH), and what they cost
# it in threads, descriptors and probe latency.
add_executable(longpoll_bench ${CMAKE_CURRENT_LIST_DIR}/longpoll_bench.cpp)
target_compile_options(longpoll_bench PRIVATE ${APIUTIL_WARN})
# The loopback port picker and temporary folders of the tests (GLib); the
# daemon is the only server, so the library itself is not linked.
target_include_directories(longpoll_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(longpoll_bench PRIVATE PkgConfig::GLIB pthread)
if(TARGET door-registry)
  target_compile_definitions(longpoll_bench PRIVATE
    APIUTIL_DOOR_REGISTRY="$<TARGET_FILE:door-registry>")
  add_dependencies(longpoll_bench door-registry)
endif()
