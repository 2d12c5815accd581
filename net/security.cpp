/*
 * Makes, stores and compares the access token, makes a self-signed certificate, and builds the TLS
 * contexts of both ends. MakeSelfSigned writes the key and certificate files of a TlsFiles, and
 * ServerTlsContext can load them. A client context checks only the certificate chain;
 * ExpectHostName adds the name check on the connection and must run before the handshake, and
 * VerifyFailure explains the result after it. Failures come back as false, null or an empty
 * string, and where there is an error parameter it is written without a null check.
 */
#include <vxnet/security.h>

#include <asio/ssl.hpp>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vx::net {

namespace {

// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call reports
// the next one.
std::string OpenSslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Writes text to a file created with mode 0600 (replacing an old one).
bool WritePrivate(const std::string& path, const std::string& text, std::string* error) {
  ::unlink(path.c_str());
  // The mode applies only to a file that open creates. The unlink and O_EXCL ensure a new one, so
  // an old file's wider permissions are never kept.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // write may take only part of the text; the next round goes on from here.
    done += static_cast<size_t>(n);
  }
  // A failed close counts as a failed write; the comma expression sets *error and yields false.
  return ::close(fd) == 0 || (*error = path + ": " + std::strerror(errno), false);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Gives 64 lowercase hex digits, high half of each byte first: 0xA7 becomes "a7". Empty when the
// random generator fails, and TokensEqual matches nothing against an empty token.
std::string NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error) {
  return WritePrivate(path, token + "\n", error);
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Trims only the ends, which also drops the newline WriteTokenFile adds: " ab c\n" gives first
  // 1, last 4 and the token "ab c".
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) {
    *error = path + ": holds no token";
    return false;
  }
  *token = text.substr(first, last - first + 1);
  return true;
}

bool TokensEqual(std::string_view a, std::string_view b) {
  // Two empty tokens do not match, so an unset token admits nobody. CRYPTO_memcmp then takes the
  // same time wherever the bytes differ.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool MakeSelfSigned(const TlsFiles& files, std::string* error, const std::string& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    *error = "key generation failed: " + OpenSslError();
    return false;
  }
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    // X.509 versions count from zero: 2 means v3, which extensions need.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 16 bytes; DER would otherwise put a zero byte
    // before it to keep it positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vexlane host"), -1, -1, 0);
    // Issuer equals subject, as the certificate is signed with its own key.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
    if (ext) {
      // X509_add_ext stores a copy, so this one is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above.
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  std::string certPem, keyPem;
  if (ok) {
    std::unique_ptr<BIO, BioFree> c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem()));
    // The null cipher leaves the key PEM unencrypted, hence WritePrivate's 0600 file for it.
    ok = c && k && PEM_write_bio_X509(c.get(), cert) == 1 &&
         PEM_write_bio_PrivateKey(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
      certPem = BioText(c.get());
      keyPem = BioText(k.get());
    }
  }
  if (!ok) *error = "certificate creation failed: " + OpenSslError();
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return false;
  if (!WritePrivate(files.keyFile, keyPem, error)) return false;
  std::ofstream out(files.certFile, std::ios::binary | std::ios::trunc);
  out << certPem;
  if (!out) {
    *error = files.certFile + ": cannot be written";
    return false;
  }
  return true;
}

std::unique_ptr<asio::ssl::context> ServerTlsContext(const TlsFiles& files, std::string* error) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  asio::error_code ec;
  ctx->use_certificate_chain_file(files.certFile, ec);
  // Loaded after the certificate, so that OpenSSL can reject a key that does not belong to it.
  if (!ec) ctx->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    *error = "TLS: " + ec.message() + " (" + files.certFile + ", " + files.keyFile + ")";
    return nullptr;
  }
  return ctx;
}

std::unique_ptr<asio::ssl::context> ClientTlsContext(const std::string& caFile, std::string* error) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (caFile.empty()) {
    ctx->set_verify_mode(asio::ssl::verify_none);
    return ctx;
  }
  asio::error_code ec;
  ctx->load_verify_file(caFile, ec);
  if (ec) {
    *error = "TLS: " + caFile + ": " + ec.message();
    return nullptr;
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

bool ExpectHostName(SSL* ssl, const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  // A name is also what the host is told it is asked for (an address never).
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// Empty when verification passed.
std::string VerifyFailure(SSL* ssl, const std::string& host) {
  const long r = SSL_get_verify_result(ssl);
  if (r == X509_V_OK) return {};
  if (r == X509_V_ERR_HOSTNAME_MISMATCH || r == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "the host's certificate is not for " + host;
  return std::string("the host's certificate was not accepted: ") + X509_verify_cert_error_string(r);
}

}  // namespace vx::net
