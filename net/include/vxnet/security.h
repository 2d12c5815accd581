// Viewer authentication and TLS set-up for the host and the viewer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace asio::ssl {
class context;
}
struct ssl_st;

namespace vx::net {

// A fresh token: 32 random bytes from the system's generator, as 64 hex
// digits. Empty when no randomness could be had.
std::string NewToken();
// Writes the token to a new file that only the user can read (0600); an
// existing file is replaced. False with *error.
bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error);
// Reads a token file (surrounding white space dropped). False with *error
// when it cannot be read or is empty.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);
// Compares in time that depends on the lengths only, never on where the
// tokens differ.
bool TokensEqual(std::string_view a, std::string_view b);

struct TlsFiles {
  std::string certFile;  // PEM
  std::string keyFile;   // PEM
};
// Makes a self-signed certificate and its key (EC P-256, valid for a year,
// for the subject alternative names given, by default "localhost" and
// 127.0.0.1) into the two files, the key file 0600.
bool MakeSelfSigned(const TlsFiles& files, std::string* error,
                    const std::string& names = "DNS:localhost,IP:127.0.0.1");
// The host's TLS context (TLS 1.2 or later) with the certificate and key.
std::unique_ptr<asio::ssl::context> ServerTlsContext(const TlsFiles& files, std::string* error);
// The viewer's TLS context: TLS 1.2 or later; with a CA file the host's
// certificate is verified against it, otherwise it is not verified (the
// token still authenticates the viewer; the viewer warns).
std::unique_ptr<asio::ssl::context> ClientTlsContext(const std::string& caFile, std::string* error);
// The viewer's connection checks the host's certificate against the name
// (or address) it connects to, as given; false when OpenSSL refuses it.
bool ExpectHostName(ssl_st* ssl, const std::string& host);
// After a failed handshake: why the host's certificate was refused, or
// empty when it was not.
std::string VerifyFailure(ssl_st* ssl, const std::string& host);

}  // namespace vx::net
