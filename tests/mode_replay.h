// A replay session for one test mode: queue and toss set before the client
// connects at the given resolution, the device enabled.
#pragma once

#include "replay_util.h"

#include <vxreplay/replay.h>

#include <memory>

namespace vx::test {

// Null when the session cannot be set up.
inline std::unique_ptr<vx::replay::Replay> OpenModeReplay(const Mode& mode, vx::client::Resolution res) {
  vx::replay::ReplayOptions o;
  o.name = TestName();
  auto r = std::make_unique<vx::replay::Replay>(o);
  if (!r->ok()) return nullptr;
  SetToss(r->platform(), mode.toss);
  if (r->Connect(vx::client::PrefsFor(mode.is256, res)) != 0 || !r->Enable()) return nullptr;
  return r;
}

}  // namespace vx::test
