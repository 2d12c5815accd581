// A device record and instance for calling the colour entry points directly,
// in either colour mode, without a session.
#pragma once

#include <vxinst/device.h>
#include <vxinst/instance.h>

#include <platform/platform.h>

namespace vxtest {

struct ColourRig {
  explicit ColourRig(bool is256) {
    platform.TraceToNothing();
    platform.EnableCapture(true);
    vx.pPlatform = &platform;
    vx.vColorCaps = is256 ? Color_Cap_256 : Color_Cap_16;
    pdev.pvx = &vx;
    target.dhpdev = &pdev;
    target.iType = STYPE_DEVICE;
    target.iBitmapFormat = is256 ? BMF_8BPP : BMF_4BPP;
  }
  DHPDEV dhpdev() { return &pdev; }

  vx::Platform platform;
  VXINSTANCE vx{};
  PDEV pdev{};
  SURFOBJ target{};  // stands for the device surface
};

}  // namespace vxtest
