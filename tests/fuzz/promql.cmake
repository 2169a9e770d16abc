tarnix_fuzz(promql_parser_fuzz
  SOURCES promql_parser_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/promql/ast.cc
          ${CMAKE_SOURCE_DIR}/src/promql/lexer.cc
          ${CMAKE_SOURCE_DIR}/src/promql/matcher.cc
          ${CMAKE_SOURCE_DIR}/src/promql/names.cc
          ${CMAKE_SOURCE_DIR}/src/promql/parser.cc
          ${CMAKE_SOURCE_DIR}/src/promql/printer.cc
          ${CMAKE_SOURCE_DIR}/src/promql/utf8.cc
  LIBS -lre2)
