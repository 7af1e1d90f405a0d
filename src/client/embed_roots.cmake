# Writes the C++ source that holds the PEM text of the Flight channel's root certificates:
#   cmake -DINPUT=certs/roots.pem -DOUTPUT=<generated>/flight_roots.cpp -P embed_roots.cmake
file(READ "${INPUT}" pem)
if(pem MATCHES "\\)pem\"")
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter )pem\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from certs/roots.pem by src/client/embed_roots.cmake; do not edit.\n"
  "#include \"client/channel.h\"\n\n"
  "namespace morvex::client {\n\n"
  "std::string_view flight_root_certificates() {\n"
  "  static constexpr std::string_view kPem = R\"pem(${pem})pem\";\n"
  "  return kPem;\n"
  "}\n\n"
  "}  // namespace morvex::client\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
