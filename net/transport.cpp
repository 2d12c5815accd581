/*
 * Turns the messages between host and viewer into bytes and back. A message travels as one type
 * byte, a little-endian 32-bit length and the payload; a reader parses the header, looks up the
 * limit for the type and only then makes room for the payload. The encoders build bare payloads
 * that Frame wraps, and the payload parsers return false for input they cannot accept. Nothing
 * here keeps state between calls, so the order of messages is the callers' concern.
 */
#include <vxnet/transport.h>

#include <platform/bytes.h>

#include <algorithm>
#include <cctype>

#include <cstring>

namespace vx::net {

// Limits for what a viewer sends to the host. An unknown type gets 0, the same as kBye, so a limit
// of 0 does not show that a type is valid; the caller has to check the type itself.
uint32_t HostLimit(uint8_t type) {
  switch (type) {
    case kHello: return kMaxHello;
    case kClientData: return kMaxClientData;
    case kPointer: return 4;
    case kBye: return 0;
    case kKey: return 5;
    case kButton: return 6;
    default: return 0;
  }
}

// The other direction, host to viewer. These are upper bounds only: a kScene payload of 0 bytes
// passes the limit of 1, so readers still check the exact size.
uint32_t ViewerLimit(uint8_t type) {
  switch (type) {
    case kWelcome: return 2;
    case kRefuse: return kMaxRefuse;
    case kStream:
    case kStreamZ: return kMaxStream;
    case kBye: return 0;
    case kScene: return 1;
    case kSessions: return kMaxSessions;
    default: return 0;
  }
}

Header ParseHeader(std::span<const uint8_t, kHeaderSize> b) {
  Header h;
  h.type = b[0];
  // Each byte is widened before the shift so that the top one cannot run into a sign bit. Length
  // bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 300.
  h.length = static_cast<uint32_t>(b[1]) | (static_cast<uint32_t>(b[2]) << 8) |
             (static_cast<uint32_t>(b[3]) << 16) | (static_cast<uint32_t>(b[4]) << 24);
  return h;
}

// Adds to what `out` already holds, so several frames can share one buffer. The payload is not
// checked against the limits here.
void AppendFrame(std::vector<uint8_t>* out, uint8_t type, std::span<const uint8_t> payload) {
  out->push_back(type);
  AppendLE32(*out, static_cast<uint32_t>(payload.size()));
  out->insert(out->end(), payload.begin(), payload.end());
}

std::vector<uint8_t> Frame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  AppendFrame(&out, type, payload);
  return out;
}

std::vector<uint8_t> EncodeHello(const Hello& h) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(h.version);
  out.push_back(h.options);
  // The lengths are written as 16, 8 and 16 bits for token, session name and block, so each field
  // must fit its prefix, or the reader would cut the fields at the wrong places.
  AppendLE16(out, static_cast<uint16_t>(h.token.size()));
  out.insert(out.end(), h.token.begin(), h.token.end());
  out.push_back(static_cast<uint8_t>(h.session.size()));
  out.insert(out.end(), h.session.begin(), h.session.end());
  AppendLE16(out, static_cast<uint16_t>(h.block.size()));
  out.insert(out.end(), h.block.begin(), h.block.end());
  return out;
}

// Reads the fields in the order EncodeHello writes them. The version is stored but not judged
// here, and version and options may already be set when a later field fails; token, session and
// block are filled only on success.
bool ParseHello(std::span<const uint8_t> payload, Hello* out, std::string* error) {
  ByteReader r(payload);
  std::span<const uint8_t> magic, token, session, block;
  uint8_t nameLen = 0;
  uint16_t tokenLen = 0, blockLen = 0;
  if (!r.Bytes(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0) {
    *error = "not a vexlane hello";
    return false;
  }
  if (!r.U8(out->version) || !r.U8(out->options) || !r.U16(tokenLen)) {
    *error = "hello cut short";
    return false;
  }
  if (tokenLen > kMaxToken) {
    *error = "token of " + std::to_string(tokenLen) + " bytes, at most " + std::to_string(kMaxToken);
    return false;
  }
  if (!r.Bytes(tokenLen, token) || !r.U8(nameLen) || !r.Bytes(nameLen, session)) {
    *error = "hello cut short";
    return false;
  }
  if (nameLen > kMaxSessionName) {
    *error = "session name of " + std::to_string(nameLen) + " bytes, at most " +
             std::to_string(kMaxSessionName);
    return false;
  }
  if (!r.U16(blockLen) || !r.Bytes(blockLen, block)) {
    *error = "hello cut short";
    return false;
  }
  if (blockLen > kMaxBlock) {
    *error = "client-to-host block of " + std::to_string(blockLen) + " bytes, at most " +
             std::to_string(kMaxBlock);
    return false;
  }
  // Leftover bytes are an error too, so a payload has to be exactly one hello.
  if (!r.done()) {
    *error = "bytes after the hello";
    return false;
  }
  out->token.assign(token.begin(), token.end());
  out->session.assign(session.begin(), session.end());
  out->block.assign(block.begin(), block.end());
  return true;
}

std::vector<uint8_t> EncodeRefusal(const Refusal& r) {
  // One byte of kMaxRefuse goes to the code, so a long text is cut to keep the whole payload
  // within ViewerLimit(kRefuse).
  const size_t n = std::min<size_t>(r.text.size(), kMaxRefuse - 1);
  std::vector<uint8_t> out(1 + n);
  out[0] = r.code;
  std::copy_n(r.text.begin(), n, out.begin() + 1);
  return out;
}

bool ParseRefusal(std::span<const uint8_t> payload, Refusal* out) {
  if (payload.empty()) return false;
  out->code = payload[0];
  out->text.clear();
  for (uint8_t c : payload.subspan(1)) out->text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return true;
}

std::vector<uint8_t> EncodePointer(uint16_t x, uint16_t y) {
  std::vector<uint8_t> out;
  AppendLE16(out, x);
  AppendLE16(out, y);
  return out;
}

bool ParsePointer(std::span<const uint8_t> payload, uint16_t* x, uint16_t* y) {
  ByteReader r(payload);
  // Exactly four bytes are accepted. On a short payload x may already be overwritten, so use the
  // values only after true.
  return r.U16(*x) && r.U16(*y) && r.done();
}

std::vector<uint8_t> EncodeKey(const KeyEvent& k) {
  std::vector<uint8_t> out;
  AppendLE32(out, k.keysym);
  out.push_back(k.pressed ? 1 : 0);
  return out;
}

bool ParseKey(std::span<const uint8_t> payload, KeyEvent* out) {
  ByteReader r(payload);
  uint8_t pressed = 0;
  // The pressed byte must be 0 or 1; a 2 is refused rather than taken as pressed.
  if (!r.U32(out->keysym) || !r.U8(pressed) || !r.done() || pressed > 1) return false;
  out->pressed = pressed == 1;
  return true;
}

std::vector<uint8_t> EncodeButton(const ButtonEvent& b) {
  std::vector<uint8_t> out{b.button, static_cast<uint8_t>(b.pressed ? 1 : 0)};
  AppendLE16(out, b.x);
  AppendLE16(out, b.y);
  return out;
}

bool ParseButton(std::span<const uint8_t> payload, ButtonEvent* out) {
  ByteReader r(payload);
  uint8_t pressed = 0;
  if (!r.U8(out->button) || !r.U8(pressed) || !r.U16(out->x) || !r.U16(out->y) || !r.done()) return false;
  // Buttons count from 1, so 0 is refused like anything above kMaxButton. The coordinates are not
  // compared with a screen size here.
  if (out->button < 1 || out->button > kMaxButton || pressed > 1) return false;
  out->pressed = pressed == 1;
  return true;
}

std::vector<uint8_t> EncodeSessions(const std::vector<std::string>& names) {
  std::vector<uint8_t> out;
  for (const std::string& n : names) {
    // A name that is empty, too long or would overflow the payload is left out, and the loop goes
    // on because a shorter name after it may still fit.
    if (n.empty() || n.size() > kMaxSessionName || out.size() + 1 + n.size() > kMaxSessions) continue;
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

bool ParseSessions(std::span<const uint8_t> payload, std::vector<std::string>* out) {
  out->clear();
  ByteReader r(payload);
  while (!r.done()) {
    uint8_t n = 0;
    std::span<const uint8_t> name;
    // A zero length is refused, which EncodeSessions never writes. On failure `out` keeps the
    // names read so far; an empty payload is a valid empty list.
    if (!r.U8(n) || n == 0 || n > kMaxSessionName || !r.Bytes(n, name)) return false;
    out->emplace_back(name.begin(), name.end());
  }
  return true;
}

bool SessionFromPath(const std::string& path, std::string* session) {
  session->clear();
  // True with an empty session means the list was asked for; a path that is not understood returns
  // false.
  if (path == "/sessions") return true;
  const std::string prefix = "/session/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string name = path.substr(prefix.size());
  if (name.empty() || name.size() > 64) return false;
  // Letters, digits, '.', '_' and '-' only: "/session/demo-1" gives "demo-1", while "/session/a/b"
  // fails on the second slash. The cast is needed because isalnum is undefined for negative char
  // values.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  *session = name;
  return true;
}

const char* TypeName(uint8_t type) {
  switch (type) {
    case kHello: return "HELLO";
    case kWelcome: return "WELCOME";
    case kRefuse: return "REFUSE";
    case kStream: return "STREAM";
    case kStreamZ: return "STREAM_Z";
    case kClientData: return "CLIENT_DATA";
    case kPointer: return "POINTER";
    case kBye: return "BYE";
    case kKey: return "KEY";
    case kButton: return "BUTTON";
    case kScene: return "SCENE";
    case kSessions: return "SESSIONS";
    default: return "unknown";
  }
}

}  // namespace vx::net
