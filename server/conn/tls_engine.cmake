# The server's TLS engine and its context, as the library server_tls. Included by each user
# (the server, its tests, the benchmarks); the guard makes the first inclusion define it.
include_guard(GLOBAL)
add_library(server_tls STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_engine.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/tls_context.cpp)
target_include_directories(server_tls PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(server_tls PUBLIC common OpenSSL::SSL OpenSSL::Crypto)
