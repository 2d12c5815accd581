// Tests that read the assertions of diagnostic builds (or the debug
// allocator's guard checks) have nothing to read in a release build.
#pragma once

#include <gtest/gtest.h>

#define VX_SKIP_WITHOUT_DIAGNOSTICS()                                  \
  do {                                                                 \
    if (!VX_DIAGNOSTICS) GTEST_SKIP() << "reads diagnostic-build checks"; \
  } while (0)
