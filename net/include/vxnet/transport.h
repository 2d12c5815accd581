// The framed transport between a viewer and the host: every message is a
// type byte, a 32-bit little-endian payload length and the payload. The
// driver's stream travels unchanged inside STREAM messages (or zstd
// compressed inside STREAM_Z messages when both sides agreed on it). The
// format is described in docs/transport.md.
//
// Everything read from the other side is outside input: the parsers below
// check every length against its limit and against the bytes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::net {

inline constexpr uint8_t kVersion = 1;
inline constexpr char kMagic[4] = {'V', 'X', 'L', 'N'};
inline constexpr size_t kHeaderSize = 5;

enum MsgType : uint8_t {
  kHello = 1,       // viewer -> host: version, options, token, session, client-to-host block
  kWelcome = 2,     // host -> viewer: accepted; the agreed options
  kRefuse = 3,      // host -> viewer: refused; a reason code and a text
  kStream = 4,      // host -> viewer: stream bytes
  kStreamZ = 5,     // host -> viewer: zstd-compressed stream bytes (flushed)
  kClientData = 6,  // viewer -> host: one client data message
  kPointer = 7,     // viewer -> host: pointer position, x and y (16-bit each)
  kBye = 8,         // either way: the sender closes
  kKey = 9,         // viewer -> host: X keysym (32-bit), pressed (8-bit)
  kButton = 10,     // viewer -> host: button, pressed (8-bit each), x, y (16-bit each)
  kScene = 11,      // host -> viewer: 1 the session's scene ended, 2 it starts again
  kSessions = 12,   // host -> viewer: the names of the host's sessions (answer to a listing hello)
};

// The payload of SCENE.
enum SceneEvent : uint8_t {
  kSceneEnded = 1,  // everything the scene drew has been sent before this message
  kSceneAgain = 2,  // a looped scene starts again
};

// The first byte of a TLS connection (a handshake record), as a host
// without TLS reads it in a message header's type.
inline constexpr uint8_t kTlsHandshakeRecord = 0x16;

// Option bits of HELLO and WELCOME.
inline constexpr uint8_t kOptZstd = 0x01;
// A hello that names no session and sets this asks for the session list:
// the host checks the token, answers SESSIONS and closes.
inline constexpr uint8_t kOptList = 0x02;
// HELLO only: the viewer takes the session's own colour depth, resolution;
// the host writes them into the preference of its client-to-host block.
inline constexpr uint8_t kOptSessionColours = 0x04;
inline constexpr uint8_t kOptSessionResolution = 0x08;

// Largest payloads each side accepts.
inline constexpr uint32_t kMaxHello = 8192;
inline constexpr uint32_t kMaxClientData = 4096;
inline constexpr uint32_t kMaxStream = 1u << 20;
inline constexpr uint32_t kMaxRefuse = 512;
inline constexpr size_t kMaxToken = 256;
inline constexpr size_t kMaxSessionName = 64;
inline constexpr size_t kMaxBlock = 4096;

// Refusal reasons.
enum RefuseCode : uint8_t {
  kRefuseAuth = 1,       // wrong or missing token
  kRefuseVersion = 2,    // transport version not spoken
  kRefuseSession = 3,    // no such session
  kRefuseFull = 4,       // the session has its most viewers
  kRefuseDriver = 5,     // the driver refused the client-to-host block
  kRefuseMalformed = 6,  // the hello could not be read
  kRefuseShutdown = 7,   // the host is stopping
  kRefuseTls = 8,        // a plain hello at a host that takes TLS only
};

struct Header {
  uint8_t type = 0;
  uint32_t length = 0;
};

// The payload limit of a message type as received by the host (viewer
// messages) or by the viewer (host messages); 0 for a type that side never
// receives.
uint32_t HostLimit(uint8_t type);
uint32_t ViewerLimit(uint8_t type);

Header ParseHeader(std::span<const uint8_t, kHeaderSize> bytes);
// One whole message.
std::vector<uint8_t> Frame(uint8_t type, std::span<const uint8_t> payload);
void AppendFrame(std::vector<uint8_t>* out, uint8_t type, std::span<const uint8_t> payload);

struct Hello {
  uint8_t version = kVersion;
  uint8_t options = 0;
  std::string token;
  std::string session;
  std::vector<uint8_t> block;  // the client-to-host block
};
std::vector<uint8_t> EncodeHello(const Hello& h);
// False with *error naming what is wrong.
bool ParseHello(std::span<const uint8_t> payload, Hello* out, std::string* error);

struct Refusal {
  uint8_t code = 0;
  std::string text;
};
std::vector<uint8_t> EncodeRefusal(const Refusal& r);
bool ParseRefusal(std::span<const uint8_t> payload, Refusal* out);

std::vector<uint8_t> EncodePointer(uint16_t x, uint16_t y);
bool ParsePointer(std::span<const uint8_t> payload, uint16_t* x, uint16_t* y);

// A key of the viewer's keyboard, named by its X keysym.
struct KeyEvent {
  uint32_t keysym = 0;
  bool pressed = false;
};
// A mouse button at a screen position: 1 left, 2 middle, 3 right, 4 wheel
// up, 5 wheel down.
struct ButtonEvent {
  uint8_t button = 0;
  bool pressed = false;
  uint16_t x = 0, y = 0;
};
inline constexpr uint8_t kMaxButton = 5;
std::vector<uint8_t> EncodeKey(const KeyEvent& k);
bool ParseKey(std::span<const uint8_t> payload, KeyEvent* out);
std::vector<uint8_t> EncodeButton(const ButtonEvent& b);
// False also for a button number outside 1..5 or a pressed byte other than 0 or 1.
bool ParseButton(std::span<const uint8_t> payload, ButtonEvent* out);

// SESSIONS: per name an 8-bit length and the name's bytes.
std::vector<uint8_t> EncodeSessions(const std::vector<std::string>& names);
bool ParseSessions(std::span<const uint8_t> payload, std::vector<std::string>* out);
inline constexpr uint32_t kMaxSessions = 16384;

// The session a web socket's path names: "/session/NAME" gives NAME (1 to
// 64 of A-Z a-z 0-9 . _ -), "/sessions" gives ""; false for any other path.
bool SessionFromPath(const std::string& path, std::string* session);

const char* TypeName(uint8_t type);

}  // namespace vx::net
