// TARNIX_SKIP_OR_FAIL(message): skips a test whose real peer (a program from a Debian or npm
// package) is missing on a developer's machine, but fails it in CI (CI=true), where the install
// script has put every peer in place and a skip would hide a broken set-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tarnix::testing {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace tarnix::testing

#define TARNIX_SKIP_OR_FAIL(message)                 \
  do {                                               \
    if (::tarnix::testing::InCi()) {                 \
      GTEST_FAIL() << "required in CI: " << message; \
    } else {                                         \
      GTEST_SKIP() << message;                       \
    }                                                \
  } while (0)
