/*
 * Pipes raw RGB frames into one ffmpeg process that writes a temporary H.264 file, then reads the
 * pixels a second one decodes from it and compares them. RunX264 reports the file's size only when
 * both steps succeed, and removes the file either way. Decoding has to wait for the encoder's
 * exit, as the file is complete only then.
 */
#include "x264.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace vx::compare {

namespace {

namespace fs = std::filesystem;

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

// Raw video has no frame headers, so this count alone separates one frame from the next in the
// pipe: 640 x 480 pixels make 921600 bytes.
size_t FrameBytes(const Frame& f) { return f.image.pixels.size() * sizeof(vx::client::Rgb); }

// Feeds the frames to the encoder; true when it took them all and succeeded.
bool Encode(std::span<const Frame> frames, const std::string& size, const fs::path& video) {
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 -s " + size +
                          " -r 25 -i - -c:v libx264rgb -qp 0 -preset veryslow -threads 4 -f h264 '" +
                          video.string() + "'";
  FILE* p = popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  bool ok = true;
  for (const Frame& f : frames)
    ok = ok && std::fwrite(f.image.pixels.data(), 1, FrameBytes(f), p) == FrameBytes(f);
  // pclose comes first so that ffmpeg is waited for even after a short write.
  return pclose(p) == 0 && ok;
}

// Decodes the video and compares it with the frames, frame by frame.
bool DecodesToFrames(std::span<const Frame> frames, const fs::path& video) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -f h264 -i '" + video.string() +
                          "' -f rawvideo -pix_fmt rgb24 -";
  Pipe p(popen(cmd.c_str(), "r"));
  if (!p) return false;
  std::vector<char> got;
  bool same = true;
  for (const Frame& f : frames) {
    got.resize(FrameBytes(f));
    same = same && std::fread(got.data(), 1, got.size(), p.get()) == got.size() &&
           std::memcmp(got.data(), f.image.pixels.data(), got.size()) == 0;
  }
  char extra;
  // A byte left over means the video holds more than the given frames, which the loop alone would
  // miss.
  same = same && std::fread(&extra, 1, 1, p.get()) == 0;
  // release() keeps PipeCloser from closing the pipe a second time.
  return pclose(p.release()) == 0 && same;
}

}  // namespace

X264Result RunX264(std::span<const Frame> frames, const std::string& workDir) {
  static_assert(sizeof(vx::client::Rgb) == 3, "frames go to ffmpeg as rgb24");
  if (frames.empty()) return {false, "no frames", 0};
  // ffmpeg is told one size for the whole stream, so a frame of another size would shift all
  // pixels after it.
  for (const Frame& f : frames)
    if (f.image.width != frames[0].image.width || f.image.height != frames[0].image.height)
      return {false, "the screen changed its size", 0};
  const std::string size = std::to_string(frames[0].image.width) + "x" + std::to_string(frames[0].image.height);
  const fs::path video = fs::path(workDir) / "frames.h264";
  X264Result r;
  if (!Encode(frames, size, video)) r.error = "ffmpeg could not encode the frames (libx264rgb)";
  else if (!DecodesToFrames(frames, video)) r.error = "the decoded video differs from the frames";
  else r.ok = true;
  std::error_code ec;
  if (r.ok) r.bytes = fs::file_size(video, ec);
  fs::remove(video, ec);
  return r;
}

}  // namespace vx::compare
