#include "host/promql_cmd.h"

#include <iostream>
#include <string>
#include <string_view>

#include "promql/parser.h"
#include "promql/printer.h"

namespace tarnix::host {
namespace {

int Usage() {
  std::cerr << "usage: tarnix-host promql format [EXPR ...]\n"
               "  Prints the canonical form of each expression (of each line of standard input\n"
               "  when no EXPR is given). Exit status 1 when one does not parse.\n";
  return 2;
}

// Prints the canonical form of one expression; false on a parse error, which is written with
// `where` (the input line or argument) in front.
bool FormatOne(std::string_view text, const std::string& where) {
  auto expr = promql::ParseExpr(text);
  if (!expr.ok()) {
    std::cerr << where << ": " << expr.error().Message() << "\n";
    return false;
  }
  std::cout << promql::Print(**expr) << "\n";
  return true;
}

}  // namespace

int RunPromqlCommand(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "format") return Usage();
  bool ok = true;
  if (argc > 2) {
    for (int i = 2; i < argc; i++) {
      ok = FormatOne(argv[i], "argument " + std::to_string(i - 1)) && ok;
    }
  } else {
    std::string line;
    for (int n = 1; std::getline(std::cin, line); n++) {
      ok = FormatOne(line, "line " + std::to_string(n)) && ok;
    }
  }
  std::cout.flush();
  return ok ? 0 : 1;
}

}  // namespace tarnix::host
