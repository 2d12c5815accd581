/*
 * Drives one driver instance and checks what its clients end up showing. The driver's bytes arrive
 * in OnWrite on the writer's thread and go through Deliver into the decoder of each local client;
 * messages the decoders leave in their outbox travel back through Drain and ClientData until a
 * pass finds none. Connect, Return and Disconnect end in AfterConnectionChange, which sets
 * palette, screen and pointer again. Compare drains, then holds each local client's decoded state
 * against the shadow screen, the device palette and the recorded pointer. mutex_ guards the client
 * records and pointerMutex_ the pointer records; calls into the driver are made with both
 * released, because its callbacks take them.
 */
#include <vxclient/png.h>
#include <vxclient/protocol.h>
#include <vxreplay/replay.h>

#include <vxdrv/session.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vx::replay {

using namespace vx::client;

// Clock and callbacks are installed before the session is created, so that whatever the new
// instance writes or waits for already goes through them. The callbacks hold `this`, which is why
// the object can be neither copied nor moved.
Replay::Replay(ReplayOptions options)
    : options_(std::move(options)) {
  if (options_.captureTraces) {
    platform_.TraceToNothing();
    platform_.EnableCapture(true);
  }
  // A link takes precedence over manualClock: manualClock_ then stays null and time comes from the
  // simulation.
  if (options_.link) {
    platform_.StartSimulation();
  } else if (options_.manualClock) {
    manualClock_ = std::make_shared<vx::ManualClock>();
    platform_.SetClock(manualClock_);
  }
  platform_.SetWindowsWrite(
      [this](const BYTE* p, ULONG cb, BOOLEAN fEnd) { OnWrite(p, cb, fEnd != 0); });
  platform_.SetMousePositionCallback([this](LONG x, LONG y, ULONG flags) {
    std::lock_guard lock(pointerMutex_);
    moves_.push_back({x, y, flags});
  });
  if (options_.beforeInstance) options_.beforeInstance(platform_);
  session_ = std::make_unique<vx::Session>(platform_);
  if (*session_) {
    device_ = std::make_unique<eng::Device>(session_->enableDriver(), session_->driverHandle());
  } else {
    // With no session the device is still built, from an empty enable function, so device_ is
    // never null after construction and callers can test device_->enabled() without a null check.
    device_ = std::make_unique<eng::Device>(eng::DriverEnableFn{}, nullptr);
  }
}

Replay::~Replay() {
  // The host's order: the device goes first, then the clients leave, then
  // the instance.
  if (device_) device_->Disable();
  if (session_ && *session_) {
    // Goes to the session directly, not through Replay::Disconnect, which would drain and repaint
    // for the remaining clients. Slots of released remote clients are null. Bytes written during
    // teardown still reach OnWrite, whose members outlive this body.
    for (auto& c : clients_)
      if (c && c->connected) session_->Disconnect(c->block.data());
  }
  device_.reset();
  session_.reset();
  platform_.StopSimulation();
  if (options_.afterInstance) options_.afterInstance(platform_);
}

VXINSTANCE* Replay::instance() const { return session_ ? session_->instance() : nullptr; }

// Without a compressor the bytes go straight to the decoder and count in full. With one, they are
// packed, unpacked again and then decoded, and the packed size is returned. Without `flush` the
// compressor may hold bytes back, so a call can return 0 and the decoder gets those bytes with a
// later one.
uint64_t Replay::Deliver(Client& c, std::span<const BYTE> bytes, bool flush) {
  if (!c.compressor) {
    c.decoder.Feed(bytes);
    return bytes.size();
  }
  std::vector<uint8_t> packed;
  if (!c.compressor->Write(bytes, flush, &packed)) return 0;
  c.compressedBytes += packed.size();
  if (options_.recordStreams) c.compressed.insert(c.compressed.end(), packed.begin(), packed.end());
  std::vector<uint8_t> plain;
  if (!c.decompressor.Write(packed, &plain)) {
    // A damaged stream cannot be decoded further: the decoder sees garbage
    // and fails, which the comparison reports.
    const BYTE bad[1] = {0xFF};
    c.decoder.Feed(bad);
  } else if (!plain.empty()) {
    c.decoder.Feed(plain);
  }
  return packed.size();
}

// Handles one write of the driver: the onWrite hook first, before mutex_ is taken, then each local
// client, then the link's timing once mutex_ is released.
void Replay::OnWrite(const BYTE* p, ULONG cb, bool fEnd) {
  if (options_.onWrite) options_.onWrite(p, cb, fEnd ? TRUE : FALSE);
  // The compressors flush where the driver ends its output for now: a write
  // with fEnd (it flushes its staging buffer with fEnd only when no command
  // is queued). The host must not ask the driver anything here: the write
  // comes under the driver's transmit lock, and often under its queue lock
  // too (taken before the transmit lock).
  const bool flush = options_.compressLevel != 0 && fEnd;
  uint64_t onLink = 0;
  {
    std::lock_guard lock(mutex_);
    written_ += cb;
    std::vector<BYTE> copy;
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (!clients_[i]) continue;
      Client& c = *clients_[i];
      // A joining client becomes connected before the test below, so it receives this very write,
      // INIT included. Earlier writes pass it by.
      if (c.joining && cb > 0 && p[0] == cmd::kInit) {
        c.joining = false;
        c.connected = true;
      }
      if (!c.connected || c.remote) continue;
      std::span<const BYTE> bytes(p, cb);
      if (options_.tamper) {
        // The copy is made afresh for each client, so a change made for one reaches neither the
        // others nor the driver's own buffer. The offset passed is the count of bytes received
        // before this piece.
        copy.assign(p, p + cb);
        options_.tamper(i, c.received, copy);
        bytes = copy;
      }
      c.received += bytes.size();
      if (options_.recordStreams) c.stream.insert(c.stream.end(), bytes.begin(), bytes.end());
      uint64_t sent = 0;
      if (options_.bytewise) {
        // Only the last byte carries the flush; flushing after each one would change the
        // compressed size and with it the link time.
        for (size_t k = 0; k < bytes.size(); ++k)
          sent += Deliver(c, bytes.subspan(k, 1), flush && k + 1 == bytes.size());
      } else {
        sent = Deliver(c, bytes, flush);
      }
      onLink = std::max(onLink, sent);  // every client has a link of its own
    }
  }
  if (!options_.link) return;
  // The write takes as long as the link needs for its bytes, behind what
  // the link still carries; the bytes arrive one latency later.
  const uint64_t now = platform_.VirtualNanos();
  const uint64_t bps = options_.link->bitsPerSecond;
  // Nanoseconds for the bytes, rounded up. 1500 bytes at 1,000,000 bits per second: 12,000 bits
  // take 12,000,000 ns, or 12 ms. Zero bytes give a duration of 0.
  const uint64_t duration = bps == 0 ? 0 : (onLink * 8u * 1000000000u + bps - 1) / bps;
  // If it is 5 ms now, the link is busy until 9 ms and the write takes 12 ms, it ends at 21 ms;
  // with 30 ms latency the bytes arrive at 51 ms.
  const uint64_t end = std::max(now, linkFree_) + duration;
  linkFree_ = end;
  if (onLink != 0 || duration != 0)
    lastArrival_ = std::max(lastArrival_, end + uint64_t{options_.link->latencyMs} * 1000000u);
  // Holds the writer until the link has taken the bytes, but not for the latency. This comes after
  // mutex_ is released, so other calls can read the clients meanwhile.
  platform_.SleepUntilNanos(end);
}

int Replay::Connect(const ClientPrefs& prefs) { return Connect(prefs, nullptr); }

int Replay::Connect(const ClientPrefs& prefs, std::shared_ptr<DimStore> store) {
  auto client = std::make_unique<Client>();
  client->prefs = prefs;
  // The store has to be in place before ConnectBlock, since the INIT that may grant it can arrive
  // during that call.
  client->decoder.state().store = std::move(store);
  client->block = BuildClientBlock(prefs);
  if (options_.compressLevel != 0) client->compressor.emplace(options_.compressLevel);
  return ConnectBlock(std::move(client));
}

int Replay::ConnectRemote(std::span<const BYTE> block) {
  auto client = std::make_unique<Client>();
  // The block is copied and kept because Disconnect hands the same block back to the session.
  client->block.assign(block.begin(), block.end());
  client->remote = true;
  return ConnectBlock(std::move(client));
}

// A client's number is its index in clients_. Slots are never erased, so numbers stay stable and a
// refused client uses one up: after client 0 and a refusal, the next client is 2.
int Replay::ConnectBlock(std::unique_ptr<Client> client) {
  if (!ok()) return -1;
  Drain();  // nothing of earlier commands may reach the new client before its INIT
  // The record lives on the heap, so this pointer stays valid when ownership moves into clients_
  // and when the vector grows.
  Client* c = client.get();
  bool first = true;
  {
    std::lock_guard lock(mutex_);
    // Worked out before the new record is added, so that it does not count itself.
    for (auto& other : clients_) first = first && !(other && other->connected);
    // Its stream starts with this connection's INIT: a local client joins at
    // the write that begins with it, so that nothing the pointer thread
    // writes in between reaches it first.
    if (client->remote) {
      client->connected = true;
    } else {
      client->joining = true;
    }
    clients_.push_back(std::move(client));
  }
  // True only while no client is connected and the device is not yet enabled. If all clients leave
  // an enabled device, the next connection passes false.
  const bool sessionFirst = first && !device_->enabled();
  BOOL accepted = session_->Connect(c->block.data(), static_cast<ULONG>(c->block.size()), sessionFirst);
  {
    std::lock_guard lock(mutex_);
    // OnWrite may already have turned `joining` into `connected` while the session was connecting.
    // If the INIT has not come by now, the client still counts as connected and receives from here
    // on.
    c->connected = accepted && (c->connected || c->joining);
    c->joining = false;
    // Release destroys the record behind `c`, so nothing may use `c` after this in the refused
    // case.
    if (!accepted && c->remote) Release(clients_.size() - 1);
  }
  if (!accepted) return -1;
  AfterConnectionChange();
  return static_cast<int>(clients_.size() - 1);
}

int Replay::Return(int client, const client::ClientPrefs& prefs,
                   std::shared_ptr<client::DimStore> store) {
  // Copied before the old client leaves. keptScreen_ is set only after Disconnect, whose own
  // AfterConnectionChange must not restore it, and it is cleared before this local copy goes out
  // of scope.
  const ShadowCopy screen = session_->Shadow().Copy();
  if (!Disconnect(client)) return -1;
  keptScreen_ = &screen;
  const int again = Connect(prefs, std::move(store));
  keptScreen_ = nullptr;
  return again;
}

bool Replay::Disconnect(int client) {
  // Also false for a number out of range, a released record or a client that left before.
  if (!connected(client)) return false;
  Drain();
  Client& c = *clients_[static_cast<size_t>(client)];
  // The client leaves before the driver answers: the INIT that follows is
  // for the clients that stay.
  {
    std::lock_guard lock(mutex_);
    c.connected = false;
  }
  session_->Disconnect(c.block.data());
  if (c.remote) {
    std::lock_guard lock(mutex_);
    // Only after the session's Disconnect, which still reads the record's block.
    Release(static_cast<size_t>(client));
  }
  AfterConnectionChange();
  return true;
}

// A remote client's record holds nothing anyone reads once it has left
// (its bytes went to onWrite), but a decoder and a decompressor: a host
// that serves viewer after viewer would keep one of each for every
// connection it ever had. The number stays taken; the record goes.
void Replay::Release(size_t client) { clients_[client].reset(); }

// Throws std::out_of_range for a bad number too: a negative one becomes a huge index that at()
// rejects. It takes no lock; callers that need a steady record hold mutex_.
const Replay::Client& Replay::At(int client) const {
  const std::unique_ptr<Client>& c = clients_.at(static_cast<size_t>(client));
  if (!c) throw std::out_of_range("replay: client " + std::to_string(client) + " has left");
  return *c;
}

bool Replay::Enable() {
  if (!ok()) return false;
  return device_->Enable();
}

// The order matters: the kept screen must be back in the shadow screen before Repaint sends it,
// and the pointer follows on a session that is already drawn.
void Replay::AfterConnectionChange() {
  // Every connection's stream starts from the default palette: the window
  // system realizes the session's palette again, as it sets the pointer.
  if (device_->enabled()) device_->RealizePalette();
  if (keptScreen_ != nullptr) session_->RestoreShadow(*keptScreen_);
  if (options_.repaintOnConnectionChange && device_->enabled()) Repaint();
  PointerBits last;
  {
    std::lock_guard lock(pointerMutex_);
    // Copied out under the lock, because SetPointerShape below locks pointerMutex_ itself and
    // std::mutex cannot be locked twice by one thread.
    last = lastShape_;
  }
  if (last.valid && device_->enabled()) {
    auto mask = last.mask;
    auto colour = last.colour;
    eng::Bitmap m = eng::Bitmap::Over(32, 64, BMF_1BPP, 4, mask.data());
    eng::Bitmap c;
    if (last.colorFormat != 0) {
      // The row size follows from the data: 512 bytes over 32 rows are 16 a row (4 bpp), 1024 are
      // 32 (8 bpp).
      c = eng::Bitmap::Over(32, 32, last.colorFormat, static_cast<LONG>(colour.size() / 32),
                            colour.data());
    }
    // The flags default to 0, so this is no animation frame and the 250 ms rule cannot drop it.
    // Recording it also marks the pointer as shown, even if it was hidden before.
    SetPointerShape(m.so(), c ? c.so() : nullptr, nullptr, last.xHot, last.yHot, last.x, last.y);
  }
  Drain();
}

namespace {

// Copies `rows` rows of `cb` bytes into a packed buffer, top row first. lDelta is signed, so
// bottom-up surfaces work; the cast widens before the multiplication.
std::vector<BYTE> Rows(const SURFOBJ* so, ULONG rows, ULONG cb) {
  std::vector<BYTE> out(rows * cb);
  const auto* base = static_cast<const BYTE*>(so->pvScan0);
  for (ULONG y = 0; y < rows; ++y)
    std::copy_n(base + static_cast<ptrdiff_t>(y) * so->lDelta, cb, out.begin() + y * cb);
  return out;
}

}  // namespace

// Works out beforehand whether the driver will take the shape and makes the device call in any
// case. The expectation rests on these rules alone; the device's result is only passed on.
ULONG Replay::SetPointerShape(SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot,
                              LONG yHot, LONG x, LONG y, FLONG fl, RECTL* prcl) {
  bool accept = device_->enabled() && ok() && session_->ConnectionReady() && psoMask != nullptr;
  // The driver's animation rule: a frame within 250 ms of the last accepted one is dropped.
  if (accept) {
    std::lock_guard lock(pointerMutex_);
    if (fl & SPS_ANIMATEUPDATE) {
      const DWORD now = GetTickCount(&platform_);
      // 0 in lastAnimate_ means no frame counts yet, so a tick of 0 is stored as 1. The unsigned
      // difference stays right when the tick count wraps. A dropped frame does not move the mark:
      // of frames at 1000, 1200 and 1260 ms, the second is dropped and the third accepted, 260 ms
      // after the first.
      if (lastAnimate_ != 0 && now - lastAnimate_ <= 250) {
        accept = false;
      } else {
        lastAnimate_ = now ? now : 1;
      }
    } else {
      // Any ordinary shape resets the mark, so the next animation frame is taken at once.
      lastAnimate_ = 0;
    }
  }
  PointerBits bits;
  // The mask surface holds two 32x32 masks, AND above XOR. With another size bits.valid stays
  // false and the expected pointer is left as it was.
  if (accept && psoMask->sizlBitmap.cx == 32 && psoMask->sizlBitmap.cy == 64) {
    const bool is256 = session_->Colours256();
    bits.valid = true;
    bits.mask = Rows(psoMask, 64, 4);
    if (psoColor != nullptr) {
      bits.colorFormat = psoColor->iBitmapFormat;
      if (!is256) {
        bits.colorFormat = BMF_4BPP;  // a 16-colour session takes every colour surface as 4 bpp
        bits.colour = Rows(psoColor, 32, 16);
      } else if (psoColor->iBitmapFormat == BMF_4BPP) {
        bits.colour = Rows(psoColor, 32, 16);
      } else if (psoColor->iBitmapFormat == BMF_8BPP) {
        bits.colour = Rows(psoColor, 32, 32);
      } else {
        bits.valid = false;  // not supported: the client keeps the previous shape
      }
    }
    bits.xHot = xHot;
    bits.yHot = yHot;
    bits.x = x;
    bits.y = y;
  }
  ULONG result = 0;
  {
    // pointerMutex_ must be free here, because the mouse position callback locks it too.
    result = device_->SetPointerShape(psoMask, psoColor, pxlo, xHot, yHot, x, y, prcl, fl);
  }
  if (bits.valid) RecordShape(bits);
  return result;
}

// Turns the recorded bits into what a client should show. It needs the full 256-byte mask: bytes 0
// to 127 are the AND mask, the rest the XOR mask.
void Replay::RecordShape(const PointerBits& bits) {
  const bool is256 = session_->Colours256();
  // Palette index for each 4-bpp value in a 256-colour session: 0 to 6 stay, 7 becomes 248, 8
  // becomes 7, and 12 becomes 252.
  static constexpr BYTE kMap16[16] = {0, 1, 2, 3, 4, 5, 6, 248, 7, 249, 250, 251, 252, 253, 254, 255};
  std::lock_guard lock(pointerMutex_);
  lastShape_ = bits;
  ExpectedPointer& e = expected_;
  e.set = true;
  e.hidden = false;
  e.colour = bits.colorFormat != 0;
  // Keeps the low five bits, so the hot spot lies within 0 to 31; 35 becomes 3.
  e.hotX = bits.xHot & 0x1F;
  e.hotY = bits.yHot & 0x1F;
  e.andMask.assign(bits.mask.begin(), bits.mask.begin() + 128);
  e.xorMask.clear();
  e.pixels.clear();
  if (!e.colour) {
    e.xorMask.assign(bits.mask.begin() + 128, bits.mask.end());
    return;
  }
  e.pixels.resize(32 * 32);
  for (size_t i = 0; i < e.pixels.size(); ++i) {
    if (bits.colorFormat == BMF_8BPP) {
      e.pixels[i] = bits.colour[i];
    } else {
      // Two pixels share a byte, the left one in the high half: pixel 5 is the low half of byte 2.
      // Rows are 16 bytes without gaps, so pixel 32, the start of row 1, falls on byte 16.
      const BYTE b = bits.colour[i / 2];
      const BYTE v = (i & 1) ? (b & 0xF) : (b >> 4);
      e.pixels[i] = is256 ? kMap16[v] : v;
    }
  }
}

void Replay::MovePointer(LONG x, LONG y, RECTL* prcl) {
  {
    device_->MovePointer(x, y, prcl);
  }
  // x == -1 hides the pointer. Later moves do not clear the flag; only the next recorded shape
  // does.
  if (x == -1 && device_->enabled() && ok() && session_->ConnectionReady()) {
    std::lock_guard lock(pointerMutex_);
    expected_.hidden = true;
  }
}

ExpectedPointer Replay::expectedPointer() const {
  std::lock_guard lock(pointerMutex_);
  return expected_;
}

std::vector<MousePosition> Replay::mousePositions() const {
  std::lock_guard lock(pointerMutex_);
  return moves_;
}

bool Replay::ComparePointer(const ClientState& s, std::string& text,
                            const std::string& who) const {
  // Locks pointerMutex_ while Compare holds mutex_. Code holding pointerMutex_ must therefore
  // never take mutex_, or the two could deadlock.
  const ExpectedPointer e = expectedPointer();
  if (!e.set) return true;
  const PointerState& p = s.pointer;
  auto fail = [&](const std::string& what) {
    text += who + "pointer: " + what + "\n";
    return false;
  };
  // For a hidden pointer only the hidden state counts; its shape is not compared.
  if (e.hidden) return p.hidden ? true : fail("shown, the engine hid it");
  if (p.hidden) return fail("hidden, the engine set a shape");
  if (!p.hasShape) return fail("no shape");
  if (p.colour != e.colour) return fail(p.colour ? "colour, expected monochrome" : "monochrome, expected colour");
  if (p.hotX != e.hotX || p.hotY != e.hotY)
    return fail("hot spot (" + std::to_string(p.hotX) + "," + std::to_string(p.hotY) +
                "), expected (" + std::to_string(e.hotX) + "," + std::to_string(e.hotY) + ")");
  if (p.andMask != e.andMask) return fail("AND mask differs");
  if (!e.colour && p.xorMask != e.xorMask) return fail("XOR mask differs");
  if (e.colour && p.pixels != e.pixels) return fail("colours differ");
  return true;
}

// 256 colours: the client shows the device palette the engine set, except
// the two reserved entries, which the stream never changes.
bool Replay::ComparePalette(const ClientState& s, const SURFOBJ* pvb, std::string& text,
                            const std::string& who) const {
  if (!options_.comparePalette || pvb->iBitmapFormat != BMF_8BPP) return true;
  for (ULONG i = 1; i < 255; ++i) {
    ULONG c = 0;
    if (!device_->PaletteEntry(i, &c)) continue;
    // The lowest byte comes first: 0x00332211 gives 0x11, 0x22, 0x33.
    const Rgb want{static_cast<BYTE>(c), static_cast<BYTE>(c >> 8), static_cast<BYTE>(c >> 16)};
    const Rgb& got = s.palette[i];
    if (got == want) continue;
    auto rgb = [](const Rgb& x) {
      return std::to_string(x.r) + "," + std::to_string(x.g) + "," + std::to_string(x.b);
    };
    text += who + "palette entry " + std::to_string(i) + ": client " + rgb(got) + ", device " +
            rgb(want) + "\n";
    return false;
  }
  return true;
}

// Repeats because a delivered message can make the driver write again, and decoding that can leave
// new messages. It ends with the first pass that delivers none.
void Replay::Drain() {
  if (!ok()) return;
  do {
    session_->Drain();
  } while (DeliverClientData());
}

// Takes the messages out under mutex_ but delivers them after releasing it, since the driver may
// write in response and OnWrite locks the same mutex. Messages of clients no longer connected are
// discarded.
bool Replay::DeliverClientData() {
  std::vector<std::vector<BYTE>> messages;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) {
      if (!c) continue;
      auto& out = c->decoder.state().outbox;
      if (c->connected)
        for (auto& m : out) messages.push_back(std::move(m));
      out.clear();
    }
  }
  for (const auto& m : messages) ClientData(m);
  return !messages.empty();
}

ULONG Replay::ClientData(std::span<const BYTE> message) {
  if (!ok()) return 0;
  // Counted only when there is an instance; the counters are atomic because several threads may
  // call this.
  const ULONG r = session_->ClientData(message);
  ++clientMessages_;
  if (r == 0) ++clientMessagesRefused_;
  return r;
}

void Replay::InvalidateRect(const RECTL& rcl) {
  if (ok()) session_->InvalidateRect(rcl);
}

void Replay::Repaint() {
  if (!ok()) return;
  // A returning client's report of its persistent store comes first, so
  // that the tiles it holds go as references.
  Drain();
  if (!session_->Repaint()) return;
  // Waits until the tiles are decoded, so a comparison afterwards sees the repainted screen.
  Drain();
}

std::string Replay::OutputPath(size_t client, const char* what) const {
  std::filesystem::path dir = options_.outputDir;
  if (dir.empty()) {
    const char* env = std::getenv("VX_TEST_OUTPUT");
    dir = env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
  }
  std::error_code ec;
  // An error here is not reported at once; if the folder is unusable, writing the PNG fails and
  // Compare puts that in its report. File names look like replay-client0-diff.png.
  std::filesystem::create_directories(dir, ec);
  return (dir / (options_.name + "-client" + std::to_string(client) + "-" + what + ".png"))
      .string();
}

namespace {

// The first pixel (in row order) where two surfaces of the same size and
// format differ; rows whose pixel bytes are equal are skipped whole.
bool FirstDifference(const SURFOBJ* a, const SURFOBJ* b, LONG* px, LONG* py) {
  const LONG cx = a->sizlBitmap.cx;
  // Number of bytes per row that hold nothing but pixels; a format other than 8 bpp is read as 4
  // bpp. A 4-bpp row of 5 pixels gives 2, and the fifth pixel is compared on its own below.
  const size_t whole = a->iBitmapFormat == BMF_8BPP ? static_cast<size_t>(cx) : static_cast<size_t>(cx) / 2;
  for (LONG y = 0; y < a->sizlBitmap.cy; ++y) {
    const BYTE* ra = static_cast<const BYTE*>(a->pvScan0) + static_cast<ptrdiff_t>(y) * a->lDelta;
    const BYTE* rb = static_cast<const BYTE*>(b->pvScan0) + static_cast<ptrdiff_t>(y) * b->lDelta;
    // The last pixel of an odd 4-bpp row shares its byte with padding.
    if (std::memcmp(ra, rb, whole) == 0 && (whole == static_cast<size_t>(cx) || cx % 2 == 0 ||
                                            PixelIndex(a, cx - 1, y) == PixelIndex(b, cx - 1, y)))
      continue;
    for (LONG x = 0; x < cx; ++x)
      if (PixelIndex(a, x, y) != PixelIndex(b, x, y)) {
        *px = x;
        *py = y;
        return true;
      }
  }
  return false;
}

}  // namespace

bool Replay::Compare(std::string* report) {
  // Must come before mutex_ is locked: draining leads to OnWrite and DeliverClientData, which both
  // lock it.
  Drain();
  const ShadowView shadow = session_->Shadow();
  const SURFOBJ* pvb = shadow.surface();
  std::lock_guard lock(mutex_);
  std::string text;
  bool all = true;
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (!clients_[i]) continue;
    Client& c = *clients_[i];
    if (!c.connected || c.remote) continue;
    const std::string who = "client " + std::to_string(i) + ": ";
    if (c.decoder.failed()) {
      all = false;
      text += who + "decode error: " + c.decoder.error()->message() + "\n";
      continue;
    }
    // After Drain each command should be complete, so leftover bytes mean the stream stopped in
    // the middle of one.
    if (c.decoder.pendingBytes() != 0) {
      all = false;
      text += who + std::to_string(c.decoder.pendingBytes()) +
              " bytes of an unfinished command wait\n";
      continue;
    }
    const ClientState& s = c.decoder.state();
    // The decoder checks above still apply without a shadow screen, but pointer, palette and
    // pixels are skipped.
    if (pvb == nullptr) continue;  // no shadow screen exists: nothing to compare
    if (!ComparePointer(s, text, who)) all = false;
    const SURFOBJ* mine = s.screen.surface();
    // FirstDifference walks both surfaces by the size and format of the first, so these must agree
    // before it runs.
    if (mine == nullptr || mine->sizlBitmap.cx != pvb->sizlBitmap.cx ||
        mine->sizlBitmap.cy != pvb->sizlBitmap.cy || mine->iBitmapFormat != pvb->iBitmapFormat) {
      all = false;
      text += who + "screen " +
              (mine ? std::to_string(mine->sizlBitmap.cx) + "x" +
                          std::to_string(mine->sizlBitmap.cy) + " format " +
                          std::to_string(mine->iBitmapFormat)
                    : std::string("missing")) +
              ", shadow screen " + std::to_string(pvb->sizlBitmap.cx) + "x" +
              std::to_string(pvb->sizlBitmap.cy) + " format " +
              std::to_string(pvb->iBitmapFormat) + "\n";
      continue;
    }
    if (!ComparePalette(s, pvb, text, who)) all = false;
    LONG fx = 0, fy = 0;
    if (!FirstDifference(mine, pvb, &fx, &fy)) continue;
    all = false;
    text += who + "first differing pixel (" + std::to_string(fx) + ", " + std::to_string(fy) +
            "): client " + std::to_string(PixelIndex(mine, fx, fy)) + ", shadow screen " +
            std::to_string(PixelIndex(pvb, fx, fy)) + "\n";
    // Both images use the client's palette, so differences between them come from pixel indices
    // and not from palette entries.
    const RgbImage clientImg = SurfaceImage(mine, s.palette);
    const RgbImage shadowImg = SurfaceImage(pvb, s.palette);
    const RgbImage diffImg = DifferenceImage(clientImg, shadowImg, mine, pvb);
    for (auto [img, what] : {std::pair{&clientImg, "client"}, std::pair{&shadowImg, "shadow"},
                             std::pair{&diffImg, "diff"}}) {
      const std::string path = OutputPath(i, what);
      std::string error;
      text += WritePng(path, *img, &error) ? "  wrote " + path + "\n" : "  " + error + "\n";
    }
  }
  // Replaces what the string held; it ends up empty when everything matches.
  if (report) *report = text;
  return all;
}

bool Replay::connected(int client) const {
  std::lock_guard lock(mutex_);
  // Remote clients count as connected here too. Takes mutex_, so it must not be called with that
  // lock held.
  return client >= 0 && static_cast<size_t>(client) < clients_.size() &&
         clients_[static_cast<size_t>(client)] && clients_[static_cast<size_t>(client)]->connected;
}

const Decoder& Replay::decoder(int client) const {
  // Returns a reference without taking mutex_, so read it only while the driver is not writing,
  // for instance after Drain.
  return At(client).decoder;
}

const std::vector<BYTE>& Replay::block(int client) const {
  return At(client).block;
}

uint64_t Replay::Bytes(int client, BYTE code) const {
  std::lock_guard lock(mutex_);
  return At(client).decoder.commandBytes()[code];
}

uint64_t Replay::BytesSinceMark(int client, BYTE code) const {
  std::lock_guard lock(mutex_);
  const Client& c = At(client);
  return c.decoder.commandBytes()[code] - c.mark[code];
}

uint64_t Replay::TotalBytesSinceMark(int client) const {
  uint64_t n = 0;
  // BytesSinceMark locks for each code in turn, so the sum is one consistent snapshot only while
  // nothing is being written. The counter is wider than BYTE because a BYTE could never reach 256
  // and end the loop.
  for (unsigned code = 0; code < 256; ++code) n += BytesSinceMark(client, static_cast<BYTE>(code));
  return n;
}

void Replay::MarkCounts() {
  // Bytes of commands still outstanding must land before the mark, or they would count towards
  // what follows.
  Drain();
  std::lock_guard lock(mutex_);
  for (auto& c : clients_)
    if (c) c->mark = c->decoder.commandBytes();
}

std::vector<BYTE> Replay::Stream(int client) const {
  std::lock_guard lock(mutex_);
  return At(client).stream;
}

uint64_t Replay::CompressedBytes(int client) const {
  std::lock_guard lock(mutex_);
  return At(client).compressedBytes;
}

std::vector<BYTE> Replay::CompressedStream(int client) const {
  std::lock_guard lock(mutex_);
  return At(client).compressed;
}

void Replay::Wait(DWORD ms) {
  if (options_.link) {
    // Widened before multiplying: 5000 ms are 5,000,000,000 ns, more than 32 bits hold. With
    // neither a link nor a manual clock, Wait does nothing.
    platform_.SleepUntilNanos(platform_.VirtualNanos() + uint64_t{ms} * 1000000u);
  } else if (manualClock_) {
    manualClock_->Advance(ms);
  }
}

uint64_t Replay::Now() const { return options_.link ? platform_.VirtualNanos() : 0; }

// Stays 0 without a link, because OnWrite returns before updating it.
uint64_t Replay::LastArrival() const { return lastArrival_; }

uint64_t Replay::bytesWritten() const {
  std::lock_guard lock(mutex_);
  // Counts each driver write once, however many clients receive it, and at its size before
  // tampering and compression.
  return written_;
}

}  // namespace vx::replay
