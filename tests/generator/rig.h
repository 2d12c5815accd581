// A small driver instance for generator tests: a platform whose transport
// is captured, a transmit state, the generator state and the clip state,
// with fake generators that record what they were asked to send.
#pragma once

#include <gtest/gtest.h>
#include <vxblit/blit.h>
#include <vxgen/vxgen.h>
#include <vxtx/transmit.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vxtest {

// What a fake generator does, carried in the command's operation data.
enum class Fake : ULONG {
  Send,            // one 5-byte command: 0xF0 + tag, end TRUE
  FailAfterPart,   // first part handed over (end FALSE), then FALSE
  Block,           // waits until the rig releases it, then sends
  Nothing,         // produces no bytes
  SendTenBytes,    // 10 bytes with end TRUE
};

struct FakeOp {
  ULONG tag;
  Fake mode;
};

struct Generated {
  BYTE CmdID;
  ULONG tag;
  RECTL rcl;
  USHORT cClipRects;
  RECTL clip;  // SimpleClipRect when cClipRects is 1
  std::thread::id thread;
};

struct Write {
  std::vector<BYTE> bytes;
  bool fEnd;
};

inline bool operator==(const RECTL& a, const RECTL& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

constexpr const char* kFlagsKey = "System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

class Rig {
 public:
  explicit Rig(USHORT hRes = 640, USHORT vRes = 480) {
    platform.TraceToNothing();
    platform.EnableCapture(true);
    platform.SetWindowsWrite([this](const BYTE* p, ULONG cb, BOOLEAN fEnd) {
      std::lock_guard<std::mutex> g(m);
      writes.push_back({std::vector<BYTE>(p, p + cb), fEnd != 0});
      cv.notify_all();
    });
    vx.pPlatform = &platform;
    vx.pTransmit = &tx;
    vx.pGen = &gen;
    vx.pBlit = &blit;
    vx.pFrame = reinterpret_cast<FRAMESTATE*>(this);
    vx.pfnIsQueueEmpty = IsQueueEmpty;
    vx.VexlaneCaps.hRes = hRes;
    vx.VexlaneCaps.vRes = vRes;
    for (BYTE k = 0; k < VXCOMMAND_KINDS; k++) registered = VXGenRegister(&vx, k, FakeGenerate, nullptr) && registered;
    registered = VXGenSetOpDataSize(&vx, VXCOMMAND_BITBLTTRICK, 0) && registered;
  }
  ~Rig() {
    Release();
    RetireVXGen(&vx);
    TransmitClose(&vx);
  }

  bool Start() { return registered && TransmitOpen(&vx) && ClipAttach(&vx) && InitVXGen(&vx); }

  static Rig* Of(VXINSTANCE* pvx) { return reinterpret_cast<Rig*>(pvx->pFrame); }

  // A command of the given kind with a fake operation.
  VXCOMMAND* Make(BYTE CmdID, ULONG Flags, RECTL rcl, ULONG tag = 0, Fake mode = Fake::Send) {
    VXCOMMAND* p = AllocVXCommand(&vx);
    p->CmdID = CmdID;
    p->Flags = Flags;
    p->AffectsRect = rcl;
    *VXOpData<FakeOp>(p) = FakeOp{tag, mode};
    return p;
  }
  void Submit(BYTE CmdID, ULONG Flags, RECTL rcl, ULONG tag = 0, Fake mode = Fake::Send) {
    SubmitVXCommand(&vx, Make(CmdID, Flags, rcl, tag, mode));
  }
  void Fill(RECTL rcl, ULONG tag, ULONG Flags = VXG_OPAQUE) {
    Submit(VXCOMMAND_PATBLT, Flags, rcl, tag);
  }
  void Scroll(RECTL dst, RECTL src, ULONG tag) {
    VXCOMMAND* p = Make(VXCOMMAND_SCRTOSCR, VXG_OPAQUE | VXG_DEPENDSONRECT, dst, tag);
    p->DependsOnRect = src;
    SubmitVXCommand(&vx, p);
  }

  // Holds the generator thread inside one command until Release().
  void Block() {
    {
      std::lock_guard<std::mutex> g(m);
      released = false;
      blocked = false;
    }
    Submit(VXCOMMAND_SETPALETTE, VXG_NOTVISIBLE, RECTL{0, 0, 1, 1}, 0xB10C, Fake::Block);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return blocked; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
  void Drain() { WaitForNoOutstandingCommands(&vx); }
  // Spins until pred(gen) holds, read under the queue lock.
  template <typename Pred>
  void WaitUntil(Pred pred) {
    for (;;) {
      VXEnterQueueLock(&vx);
      const bool f = pred(gen);
      VXLeaveQueueLock(&vx);
      if (f) return;
      std::this_thread::yield();
    }
  }

  std::vector<Generated> Done() {
    std::lock_guard<std::mutex> g(m);
    return generated;
  }
  std::vector<ULONG> DoneTags(BYTE CmdID = VXCOMMAND_PATBLT) {
    std::vector<ULONG> tags;
    for (const Generated& d : Done()) {
      if (d.CmdID == CmdID) tags.push_back(d.tag);
    }
    return tags;
  }
  std::vector<RECTL> Tricks() {
    std::vector<RECTL> r;
    for (const Generated& d : Done()) {
      if (d.CmdID == VXCOMMAND_BITBLTTRICK) r.push_back(d.rcl);
    }
    return r;
  }
  std::vector<BYTE> Bytes() {
    std::lock_guard<std::mutex> g(m);
    std::vector<BYTE> all;
    for (const Write& w : writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
  bool WaitForBytes(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] {
      size_t c = 0;
      for (const Write& w : writes) c += w.bytes.size();
      return c >= n;
    });
  }

  // Queued commands, newest first.
  std::vector<VXCOMMAND*> Queue() {
    VXEnterQueueLock(&vx);
    std::vector<VXCOMMAND*> q;
    for (VXCOMMAND* p = gen.pQueueHead; p != nullptr; p = p->pNext) q.push_back(p);
    VXLeaveQueueLock(&vx);
    return q;
  }
  ULONG FreeListLength() {
    ULONG c = 0;
    for (VXCOMMAND* p = gen.VXCFreeList; p != nullptr; p = p->pNext) c++;
    return c;
  }

  static BOOL FakeGenerate(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
    Rig* r = Of(pvx);
    const FakeOp op = *VXOpData<FakeOp>(pCmd);
    if (op.mode == Fake::Block) {
      std::unique_lock<std::mutex> l(r->m);
      r->blocked = true;
      r->cv.notify_all();
      r->cv.wait(l, [r] { return r->released; });
    }
    {
      std::lock_guard<std::mutex> g(r->m);
      r->generated.push_back({pCmd->CmdID, op.tag, pCmd->AffectsRect, pCmd->cClipRects,
                              pCmd->SimpleClipRect, std::this_thread::get_id()});
    }
    BYTE* pb = pvx->pTransmit->ptransmit_buffer;
    pb[0] = 0xF0;
    std::memcpy(pb + 1, &op.tag, 4);
    switch (op.mode) {
      case Fake::FailAfterPart:
        Send_Transmit_Buffer(pvx, pb, 5, FALSE);
        return FALSE;
      case Fake::Nothing:
        return TRUE;
      case Fake::SendTenBytes:
        std::memset(pb + 5, 0xEE, 5);
        return Send_Transmit_Buffer(pvx, pb, 10, TRUE);
      default:
        return Send_Transmit_Buffer(pvx, pb, 5, TRUE);
    }
  }

  vx::Platform platform;
  VXINSTANCE vx{};
  bool registered = true;  // the fake generators are in place
  TRANSMITSTATE tx{};
  VXGENSTATE gen{};
  BLITSTATE blit{};

  std::mutex m;
  std::condition_variable cv;
  bool blocked = false;
  bool released = true;
  std::vector<Generated> generated;
  std::vector<Write> writes;
  std::vector<ULONG> cleanedTags;
  // Run by CleanupHook on the thread that frees a command.
  std::function<void()> onCleanup;
  static void CleanupHook(VXINSTANCE* pvx, VXCOMMAND*) {
    if (Of(pvx)->onCleanup) Of(pvx)->onCleanup();
  }
};

}  // namespace vxtest
