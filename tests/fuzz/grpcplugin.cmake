tarnix_fuzz(grpcplugin_handshake_line_fuzz
  SOURCES grpcplugin_handshake_line_fuzz.cc ${CMAKE_SOURCE_DIR}/src/grpcplugin/handshake.cc
          ${CMAKE_SOURCE_DIR}/src/grpcplugin/tls.cc
  LIBS -lcrypto)
