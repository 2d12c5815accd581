// Tests that read the assertions of diagnostic builds (or the debug
// allocator's guard checks) have nothing to read in a release build.
#pragma once

#include <gtest/gtest.h>

// Whether assertions are compiled in: tests check what they report only then.
inline constexpr bool kDiagnostics = VX_DIAGNOSTICS != 0;

#define VX_SKIP_WITHOUT_DIAGNOSTICS()                                  \
  do {                                                                 \
    if (!VX_DIAGNOSTICS) GTEST_SKIP() << "reads diagnostic-build checks"; \
  } while (0)
