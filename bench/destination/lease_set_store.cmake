# A floodfill store of our lease set built and sealed, against one X25519 agreement.
add_executable(lease_set_store_bench ${CMAKE_CURRENT_LIST_DIR}/lease_set_store_bench.cpp
  ${CMAKE_SOURCE_DIR}/bench/crypto/alloc_counter.cpp)
target_link_libraries(lease_set_store_bench PRIVATE korvalen_destination_publisher OpenSSL::Crypto benchmark::benchmark)
target_include_directories(lease_set_store_bench PRIVATE ${CMAKE_SOURCE_DIR})
