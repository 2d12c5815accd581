// A consistency checker for the client cache model: walks every list and
// every control entry and reports each broken invariant of the layout, the
// chunk states, the split masks, the chains, the locks and the handle
// tables. Meant for tests and diagnostics; it takes the cache lock.
#pragma once

#include <vxcache/cache.h>

#include <string>
#include <vector>

// Empty when the model is consistent; otherwise one line per violation.
std::vector<std::string> CacheCheckModel(VXINSTANCE* pvx);
