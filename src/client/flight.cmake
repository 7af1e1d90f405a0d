# The Flight channel and client over Debian's grpc++, with the root certificates of
# certs/roots.pem embedded at build time.
pkg_check_modules(MORVEX_GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# OpenSSL is found above (GLOBAL).

set(flight_roots_source ${MORVEX_GENERATED_DIR}/flight_roots.cpp)
add_custom_command(
  OUTPUT ${flight_roots_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/certs/roots.pem -DOUTPUT=${flight_roots_source}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/certs/roots.pem ${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake
  COMMENT "Embedding certs/roots.pem"
  VERBATIM)

morvex_module_library(morvex_flight channel.cpp flight_client.cpp flight_data.cpp ${flight_roots_source})
# OpenSSL is gRPC's TLS layer; the native tests also read certificates with it.
target_link_libraries(morvex_flight PUBLIC PkgConfig::MORVEX_GRPCPP OpenSSL::SSL OpenSSL::Crypto)
