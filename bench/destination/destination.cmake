# The local destination against the session manager it stands on, in the same run: a 1 KiB
# ExistingSession from the pool's event to the owner's Messages event against the manager's
# decrypt alone, and send_message of 1 KiB into the pool channel against the manager's encrypt.
add_executable(destination_bench ${CMAKE_CURRENT_LIST_DIR}/destination_bench.cpp
  ${CMAKE_SOURCE_DIR}/bench/crypto/alloc_counter.cpp)
target_link_libraries(destination_bench PRIVATE korvalen_destination_local_sim benchmark::benchmark)
target_include_directories(destination_bench PRIVATE ${CMAKE_SOURCE_DIR})
