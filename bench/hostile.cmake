# Hostile-client load tool: slow and broken clients against the example
# daemon, which it starts from the build tree (or --daemon PATH).
add_executable(hostile_bench ${CMAKE_CURRENT_LIST_DIR}/hostile_bench.cpp)
target_compile_options(hostile_bench PRIVATE ${APIUTIL_WARN})
# The loopback port picker the tests use (GLib for its temp folder), and the
# library for its descriptor passing, to send transfer messages.
target_include_directories(hostile_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(hostile_bench PRIVATE apiutil_static pthread)
if(TARGET door-registry)
  target_compile_definitions(hostile_bench PRIVATE
    APIUTIL_DOOR_REGISTRY="$<TARGET_FILE:door-registry>")
  add_dependencies(hostile_bench door-registry)
endif()
