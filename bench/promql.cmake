# PromQL parse and print throughput over typical dashboard expressions and the oracle corpus,
# against in-run references (tokenising only; nlohmann JSON parsing of the same bytes).
tarnix_bench(promql_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/promql_parse_bench.cc
  DEPS tarnix_promql nlohmann_json::nlohmann_json)
