# A live stream over a shaped link (scripts/shaped_link_bench.py): the SDK's
# sender, a receiver that stamps each message's arrival, and the sample as FLV.
if(TARGET kestrel)
  add_executable(shaped_link_bench ${CMAKE_CURRENT_SOURCE_DIR}/shaped_link_bench.cpp
                 ${PROJECT_SOURCE_DIR}/tests/net_rtmp/rtmp_peers.cpp)
  target_include_directories(shaped_link_bench PRIVATE ${PROJECT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(shaped_link_bench PRIVATE kestrel)
  target_compile_definitions(shaped_link_bench PRIVATE
    KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kestrel_strict(shaped_link_bench)
endif()
