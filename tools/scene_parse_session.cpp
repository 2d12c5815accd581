// Scene lines for the session: settings, clients, waits, checks and the
// client's own messages.
#include "scene_parser.h"

#include <vxclient/dimstore.h>

namespace vx::tool::sceneparse {

// Settings may stand before the first connect line; a live run applies those early, in
// SceneRun::ApplyLeadingSettings.
Op Parser::Setting(Args& a) {
  a.Positional(2, 2, "setting NAME VALUE [key=KEY]");
  SettingStmt s;
  s.name = a.at(0);
  s.value = Unsigned(a.at(1), "a value");
  s.key = kVexl16Key;
  if (auto k = a.Take("key")) {
    // The lower-cased copy serves only to recognise the two short words. Any other key path is
    // stored as it was written.
    const std::string lk = Lower(*k);
    if (lk == "vexl16") s.key = kVexl16Key;
    else if (lk == "fontdpi")
      s.key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontDPI";
    else if (!k->empty()) s.key = *k;
    else Fail("expected a key path after 'key='");
  }
  a.Done("key");
  return s;
}

// Checks the name, builds the client's preferences from the common keys, lets the two helpers
// adjust them, and only then records the connection in the parser's state.
Op Parser::Connect(Args& a) {
  a.Positional(1, 1, "connect NAME [key=value ...]");
  const std::string name = a.at(0);
  auto it = names_.find(name);
  // A client's name stays declared after disconnect, so connect A, disconnect A, connect A is
  // accepted, while two connects in a row fail. A name of another kind goes on to Declare, which
  // reports what it already is.
  if (it != names_.end() && it->second == Kind::kClient) {
    if (connected_.count(name)) Fail("expected a client that is not connected, '" + name + "' is");
  } else {
    Declare(name, Kind::kClient);
  }
  bool is256 = true;
  if (auto v = a.Take("colors")) {
    if (*v == "256") is256 = true;
    else if (*v == "16") is256 = false;
    else Fail("expected colors=16 or colors=256, not '" + *v + "'");
  }
  vx::client::Resolution res{640, 480};
  if (auto v = a.Take("res")) res = Size(*v);
  ULONG large = 1024 * 1024;
  USHORT tiny = 8192;
  if (auto v = a.Take("large")) large = Unsigned(*v, "a large cache size");
  // The limit keeps the cast from cutting bits off: 65535 fits, while 65536 would turn into 0.
  if (auto v = a.Take("tiny")) tiny = static_cast<USHORT>(Unsigned(*v, "a tiny cache size", 0xFFFF));
  ConnectStmt c;
  c.client = name;
  c.prefs = vx::client::PrefsFor(is256, res, large, tiny);
  // The order matters: caps= overwrites the whole graphics caps and dim= then adds its bit. The
  // other way round, a line with both keys would lose kDimCache.
  ConnectCaps(a, &c);
  ConnectStores(a, &c);
  a.Done("colors, res, large, tiny, caps, capcolors, capres, anyres, version, module, dim, expect");
  // A client that is to be refused gets its name declared but is not counted as connected, and it
  // does not fix the screen. If it is the only client so far, drawing lines after it still fail in
  // NeedDevice.
  if (c.expectRefused) return c;
  connected_.insert(name);
  // Later clients may ask for another size or colour count, but the parser goes on checking
  // against the first one: after res=640x480, a second client with res=800x600 does not widen the
  // area that InScreen allows.
  if (!enabled_) {
    // The first connection fixes the screen; the engine enables the device.
    enabled_ = true;
    screen_ = res;
    screen256_ = is256;
  }
  return c;
}

// What the client can do beside what it prefers: caps, capcolors, capres, anyres.
void Parser::ConnectCaps(Args& a, ConnectStmt* c) {
  // Replaces the caps that PrefsFor worked out, on both the preference and the capability side.
  if (auto v = a.Take("caps")) {
    const ULONG caps = Unsigned(*v, "graphics caps");
    c->prefs.preference.graphicsCaps = caps;
    c->prefs.capability.graphicsCaps = caps;
  }
  if (auto v = a.Take("capcolors"))
    c->prefs.capability.colorCaps = static_cast<USHORT>(Unsigned(*v, "capability colour caps", 0xFFFF));
  // The list is emptied first, so capres=640x480,800x600 leaves exactly these two sizes and the
  // preferred one is not added by itself.
  if (auto v = a.Take("capres")) {
    c->prefs.capability.resolutions.clear();
    for (auto part : Split(*v, ',')) c->prefs.capability.resolutions.push_back(Size(part));
  }
  // Comes after caps= so that it changes one bit of the value given there. Only the capability
  // side is touched; the preference keeps what it had.
  if (auto v = a.Take("anyres")) {
    if (Unsigned(*v, "anyres=0 or 1", 1)) c->prefs.capability.graphicsCaps |= vx::client::caps::kAnyResolution;
    else c->prefs.capability.graphicsCaps &= ~vx::client::caps::kAnyResolution;
  }
}

// The protocol versions, the host module, the persistent cache and whether
// the host is expected to refuse the client.
void Parser::ConnectStores(Args& a, ConnectStmt* c) {
  // Remembered for the dim= block: a version written on the line wins over the automatic raise to
  // 3, so version=1-2 with dim= stays at 2.
  const bool versionGiven = a.Has("version");
  if (auto v = a.Take("version")) {
    const auto p = Split(*v, '-');
    if (p.size() != 2) Fail("expected version=LOW-HIGH, not '" + *v + "'");
    // The limit of 255 makes both numbers fit a BYTE; version=1-3 gives low 1 and high 3.
    c->prefs.versionLow = static_cast<BYTE>(Unsigned(p[0], "a version", 255));
    c->prefs.versionHigh = static_cast<BYTE>(Unsigned(p[1], "a version", 255));
  }
  if (auto v = a.Take("module")) c->prefs.hostModule = *v;
  if (auto v = a.Take("dim")) {
    const auto p = Split(*v, ',');
    if (p.size() != 2) Fail("expected dim=CACHESIZE,MINBITMAPSIZE, not '" + *v + "'");
    c->prefs.dimCacheSize = Unsigned(p[0], "a DIM cache size");
    c->prefs.dimMinBitmapSize = Unsigned(p[1], "a DIM minimum bitmap size");
    c->prefs.dimFsOverhead = vx::client::DimStore::kFileOverhead;
    c->prefs.preference.graphicsCaps |= vx::client::caps::kDimCache;
    c->prefs.capability.graphicsCaps |= vx::client::caps::kDimCache;
    // The persistent cache needs protocol version 3 on the client's side.
    if (!versionGiven && c->prefs.versionHigh < 3) c->prefs.versionHigh = 3;
  }
  if (auto v = a.Take("expect")) {
    if (Lower(*v) != "refused" && Lower(*v) != "accepted")
      Fail("expected expect=refused or expect=accepted, not '" + *v + "'");
    c->expectRefused = Lower(*v) == "refused";
  }
}

// Only connected_ loses the name. It stays in names_ as a client, so it can connect again but
// cannot be given to an image or a brush, and the device still counts as enabled.
Op Parser::Disconnect(Args& a) {
  a.Positional(1, 1, "disconnect NAME");
  a.Done("");
  const std::string& name = Use(a.at(0), Kind::kClient);
  // The erase is test and removal in one: it returns 0 for a client that is declared but not
  // connected now.
  if (!connected_.erase(name)) Fail("expected a connected client, '" + name + "' is not connected");
  return DisconnectStmt{name};
}

// clientdata HEXBYTES... [expect=N]: the bytes of one message, in pairs of
// hex digits, any number per token.
Op Parser::ClientData(Args& a) {
  // The 64 limits the words on the line, not the bytes, since one word can hold many pairs.
  a.Positional(1, 64, "clientdata HEXBYTES... [expect=RESULT]");
  ClientDataStmt c;
  for (size_t i = 0; i < a.count(); ++i) {
    const std::string& t = a.at(i);
    // Each word must hold whole bytes: 0A1b gives 0x0A and 0x1B, but 0A1 fails even if the next
    // word has one digit. With the whole word checked here, the conversion below meets only valid
    // pairs.
    if (t.size() % 2 != 0 || !IsHex(t))
      Fail("expected bytes as pairs of hex digits, not '" + t + "'");
    for (size_t k = 0; k < t.size(); k += 2)
      c.bytes.push_back(static_cast<BYTE>(std::stoul(t.substr(k, 2), nullptr, 16)));
  }
  if (auto v = a.Take("expect")) c.expect = Unsigned(*v, "an expected result");
  a.Done("expect");
  NeedDevice();
  return c;
}

// invalidate L,T,R,B: any rectangle (the driver cuts it to the screen).
Op Parser::Invalidate(Args& a) {
  a.Positional(1, 1, "invalidate LEFT,TOP,RIGHT,BOTTOM");
  a.Done("");
  NeedDevice();
  InvalidateStmt inv;
  if (!TryRect(a.at(0), &inv.rect))
    Fail("expected a rectangle left,top,right,bottom, not '" + a.at(0) + "'");
  return inv;
}

// resolution [WxH]: the negotiated mode, checked against WxH when given.
Op Parser::ResolutionLine(Args& a) {
  a.Positional(0, 1, "resolution [WIDTHxHEIGHT]");
  a.Done("");
  NeedDevice();
  ResolutionStmt r;
  // Without a size, expect is left as it was constructed and the line names no mode to compare
  // with.
  if (a.count() == 1) r.expect = Size(a.at(0));
  return r;
}

Op Parser::Check(Args& a) {
  a.Positional(0, 0, "nothing after 'check'");
  a.Done("");
  NeedDevice();
  return CheckStmt{};
}

// Needs no device, so a scene can wait before its first client connects.
Op Parser::Wait(Args& a) {
  a.Positional(1, 1, "wait MS");
  a.Done("");
  return WaitStmt{static_cast<DWORD>(Unsigned(a.at(0), "a wait in milliseconds", kMaxWaitMs))};
}

}  // namespace vx::tool::sceneparse
