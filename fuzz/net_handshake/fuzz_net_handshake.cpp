// The host's side of the transport under arbitrary bytes: a host on
// loopback with one session receives the input as a viewer's whole
// conversation (the hello, then viewer messages) and must answer, refuse or
// drop it without crashing, leaking or hanging. The parsers are also fed the
// input directly.
#include <vxnet/host.h>
#include <vxnet/transport.h>

#include <vxreplay/replay.h>

#include <asio.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace vx::net;

// A session with nothing to draw: it only connects its viewers.
class Idle final : public Program {
 public:
  explicit Idle(vx::replay::Replay& r) : replay_(r) {}
  void Prepare() override {}
  bool Enable(std::string*) override { return replay_.Enable(); }
  bool ready() const override { return replay_.device().enabled(); }
  size_t size() const override { return 0; }
  bool Step(size_t, std::string*) override { return true; }
  void Operations(uint64_t* a, uint64_t* b, uint64_t* c) override { *a = *b = *c = 0; }

 private:
  vx::replay::Replay& replay_;
};

Host& TheHost() {
  static Host* host = [] {
    HostOptions o;
    o.token = "t";
    o.handshakeTimeout = std::chrono::milliseconds(200);
    o.stallTimeout = std::chrono::milliseconds(200);
    o.clientData = ClientDataToDriver;  // client data reaches the driver as from a real host
    auto* h = new Host(o);
    std::string error;
    h->AddSession({"s", [](vx::replay::Replay& r, std::function<void(DWORD)>) { return std::make_unique<Idle>(r); }},
                  &error);
    if (!h->Start(&error)) std::abort();
    return h;
  }();
  return *host;
}

void Parse(std::span<const uint8_t> in) {
  Hello hello;
  std::string error;
  ParseHello(in, &hello, &error);
  Refusal r;
  ParseRefusal(in, &r);
  uint16_t x, y;
  ParsePointer(in, &x, &y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parse({data, size});
  Host& host = TheHost();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), host.port()}, ec);
  if (ec) return 0;
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(data, size), ec);
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  uint8_t buf[4096];
  while (!ec) s.read_some(asio::buffer(buf), ec);  // until the host closes
  return 0;
}
