# The kernel's own cost of a burst of frames on loopback TCP (no SDK): the
# floor under stream_session_bench's aligned-burst latency on this machine.
add_executable(loopback_burst_bench ${CMAKE_CURRENT_SOURCE_DIR}/loopback_burst_bench.cpp)
find_package(Threads REQUIRED)
target_link_libraries(loopback_burst_bench PRIVATE Threads::Threads)
target_include_directories(loopback_burst_bench PRIVATE ${PROJECT_SOURCE_DIR})
kestrel_strict(loopback_burst_bench)
target_compile_definitions(loopback_burst_bench PRIVATE KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
