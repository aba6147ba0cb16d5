// HTTPS with a certificate made by the test, and the minimum protocol version.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "http/http.h"
#include "http/testing.h"

namespace orvane::http {
namespace {

using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Writes a self-signed certificate for "localhost" and its key as PEM files.
void MakeCertificate(const std::string& cert_path, const std::string& key_path) {
  // All fields must be set before X509_sign, because the signature covers them. A failed ASSERT
  // leaves only this function, so SetUp continues after it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // This name belongs to the certificate and is not freed separately. Using it as the issuer too
  // makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // With no cipher and no passphrase the key is written unencrypted, so it can be loaded without a
  // prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Each test gets a new certificate and key in a directory named after the process id, which is
// removed afterwards. The router is a fixture member, so it outlives the servers, which are locals
// of the test bodies.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("http_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    MakeCertificate(cert_, key_);
    router_.GET("/hello", {[](Context& c) { c.String(200, "secure hello"); }});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ServerOptions Options(TlsVersion min) {
    ServerOptions o;
    o.use_tls = true;
    o.tls_cert_file = cert_;
    o.tls_key_file = key_;
    o.tls_min_version = min;
    o.linger_timeout = 200ms;
    o.reap_interval = 20ms;
    return o;
  }

  // Connects with the highest protocol version max_version; returns the response text, or
  // "handshake failed".
  std::string Fetch(uint16_t port, int max_version) {
    // RawClient only connects and owns the descriptor. SSL_set_fd does not take ownership, so the
    // socket is closed when raw goes out of scope, after SSL_free.
    RawClient raw(port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // With TLS1_2_VERSION as max_version the client offers 1.2 alone, with TLS1_3_VERSION both.
    // Verification stays at the client default, off, so the self-signed certificate is accepted.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, raw.fd());
    std::string out;
    if (SSL_connect(ssl) != 1) {
      out = "handshake failed";
    } else {
      // Connection: close asks the server to close after the response, which is what ends the read
      // loop below.
      std::string req = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    // The OpenSSL error queue is per thread, so entries from a failed handshake could be mistaken
    // for errors of a later call.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
  }

  std::filesystem::path dir_;
  // Must name the same directory that SetUp creates as dir_.
  std::string cert_ = (std::filesystem::temp_directory_path() /
                       ("http_tls_" + std::to_string(::getpid())) / "cert.pem")
                          .string();
  std::string key_ = (std::filesystem::temp_directory_path() /
                      ("http_tls_" + std::to_string(::getpid())) / "key.pem")
                         .string();
  Router router_;
};

TEST_F(TlsTest, ServesHttpsAndHonoursTheMinimumVersion) {
  TestServer s(router_, Options(TlsVersion::k1_3));
  std::string r = Fetch(s.port(), TLS1_3_VERSION);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("secure hello"), std::string::npos);
  EXPECT_EQ(Fetch(s.port(), TLS1_2_VERSION), "handshake failed");

  // A second server on its own port accepts the same 1.2-only client, which ties the refusal above
  // to the minimum version.
  TestServer lenient(router_, Options(TlsVersion::k1_2));
  std::string r12 = Fetch(lenient.port(), TLS1_2_VERSION);
  EXPECT_TRUE(r12.starts_with("HTTP/1.1 200")) << r12;
}

TEST_F(TlsTest, PlainTextOnTheTlsPortDoesNotDisturbOthers) {
  TestServer s(router_, Options(TlsVersion::kDefault));
  RawClient plain(s.port());
  plain.Send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Either an orderly close or a reset counts, and anything sent before it is read and dropped.
  // The TLS request afterwards shows that the server still serves.
  EXPECT_TRUE(plain.ClosedByServer());
  std::string r = Fetch(s.port(), TLS1_3_VERSION);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
}

TEST_F(TlsTest, MissingCertificateFailsServe) {
  ServerOptions o = Options(TlsVersion::kDefault);
  o.tls_cert_file = (dir_ / "missing.pem").string();
  Server server(router_, o);
  // Listen is expected to succeed without the certificate; the failure has to come from Serve,
  // with an error other than ServerClosed.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  Result<void> r = server.Serve();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ServerClosed));
}

TEST(TlsVersionTest, Parse) {
  EXPECT_EQ(ParseTlsVersion("1.0"), TlsVersion::k1_0);
  EXPECT_EQ(ParseTlsVersion("1.3"), TlsVersion::k1_3);
  // The trailing blank is not trimmed, and unrecognised text gives kDefault instead of an error.
  EXPECT_EQ(ParseTlsVersion("1.2 "), TlsVersion::kDefault);
  EXPECT_EQ(ParseTlsVersion(""), TlsVersion::kDefault);
}

}  // namespace
}  // namespace orvane::http
