// What the comparison found per scene, and the Markdown report and plot
// made of it.
#pragma once

#include "ours.h"
#include "vnc.h"
#include "x264.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::compare {

inline constexpr std::array<uint64_t, 4> kLinks = {9600, 28800, 128000, 1000000};
// The short form (CI): one link, no video, no plot.
inline constexpr uint64_t kShortLink = 28800;

struct VncRun {
  VncConfig config;
  VncResult every;                // every frame an update
  std::vector<VncResult> pulled;  // per link (the best ones only)
};

struct SceneReport {
  std::string name;
  size_t frames = 0, copies = 0;
  OursResult ours;  // without a link limit
  std::vector<OursResult> oursLinked;  // per link
  std::vector<VncRun> vnc;
  size_t best = ~size_t{0}, best32 = ~size_t{0};  // in vnc: fewest bytes (at 32 bpp)
  X264Result x264;  // with the video
  double spread = 0;  // the largest relative difference between two runs of a figure
};

struct ReportInputs {
  std::vector<uint64_t> links{kLinks.begin(), kLinks.end()};
  bool video = true;  // x264 and the plot
  std::vector<SceneReport> scenes;
  // The section `vexlane link-bench --update-docs` writes, kept as it
  // stands at the end (empty: none).
  std::string tcpSection;
};

// The section of a performance document that link-bench owns ("" if none).
std::string TcpSection(const std::string& document);

// The run with the fewest bytes every frame, at `bpp` (0: any).
size_t BestOf(const std::vector<VncRun>& runs, int bpp);
double RelativeDifference(double a, double b);
std::string Percent(double fraction);

bool WriteReport(const ReportInputs& in, const std::filesystem::path& md, const std::filesystem::path& png,
                 const std::filesystem::path& workDir, std::string* error);

}  // namespace vx::compare
