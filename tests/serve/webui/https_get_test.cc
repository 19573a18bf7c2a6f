// https_get against an HTTPS server on 127.0.0.1 with a certificate made for
// the test; nothing else is contacted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "serve/webui/webui_transport.h"
#include "support/temp_dir.h"

namespace drelix::serve {
namespace {

// A self-signed certificate for the IP address 127.0.0.1, written as PEM.
void write_certificate(const std::string& cert_path, const std::string& key_path) {
  // The deleters release key and certificate on each path out, including the throws below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("openssl allocation failed");
  // The field stores the version minus one, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour before now to an hour after it, so the certificate is made anew for each
  // run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The client connects by IP address, so the address has to be in the alternative name as an IP
  // entry. CA:TRUE lets the same certificate serve as the client's trust anchor.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr) throw std::runtime_error("openssl extension failed");
    // X509_add_ext stores a copy, so the extension must still be freed here; -1 appends it.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("openssl sign failed");
  FILE* cert_file = std::fopen(cert_path.c_str(), "wb");
  FILE* key_file = std::fopen(key_path.c_str(), "wb");
  if (cert_file == nullptr || key_file == nullptr) throw std::runtime_error("cannot write certificate");
  PEM_write_X509(cert_file, cert.get());
  PEM_write_PrivateKey(key_file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(cert_file);
  std::fclose(key_file);
}

// Runs an HTTPS server with fixed routes on its own thread. The URLs carry no port; HttpsEndpoint
// supplies the real port and the certificate to trust.
class LocalHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    write_certificate(cert_, key);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/ok", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("agent=" + request.get_header_value("User-Agent"), "text/plain");
    });
    // Builds a handler that answers 302. An empty location leaves the Location header out
    // altogether, which /nowhere relies on.
    const auto redirect = [](const std::string& location) {
      return [location](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        if (!location.empty()) response.set_header("Location", location);
      };
    };
    server_->Get("/hop", redirect("/ok"));
    // The target names no port, so this works only if the endpoint's port also applies after a
    // redirect.
    server_->Get("/absolute", redirect("https://127.0.0.1/ok"));
    server_->Get("/plain", redirect("http://127.0.0.1/ok"));
    server_->Get("/loop", redirect("/loop"));
    server_->Get("/nowhere", redirect(""));
    server_->Get("/big", [](const httplib::Request&, httplib::Response& response) {
      // One byte over the limit, the smallest body that must be refused.
      response.set_content(std::string(kMaxWebuiResponseBytes + 1, 'x'), "application/octet-stream");
    });
    // Binding before the thread starts makes the port known without a race. SetUp then waits until
    // the server runs, so no test connects too early.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Runs even when an assertion in SetUp failed, so the server or the thread may not exist yet. A
  // thread still joinable at destruction would terminate the process.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string get(const std::string& path) {
    return https_get("https://127.0.0.1" + path, "drelix-serve", HttpsEndpoint{port_, cert_});
  }
  std::string failure(const std::string& path) {
    try {
      get(path);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    // Returned when nothing was thrown, so a comparison with an expected message fails with
    // readable text.
    return "no failure";
  }

  drelix::testing::TempDir dir_;
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(LocalHttps, FetchesAndFollowsHttpsRedirects) {
  // The body echoes the User-Agent header, so these lines also show that it is sent again after a
  // redirect.
  EXPECT_EQ(get("/ok"), "agent=drelix-serve");
  EXPECT_EQ(get("/hop"), "agent=drelix-serve");
  EXPECT_EQ(get("/absolute"), "agent=drelix-serve");
  EXPECT_EQ(get("/loop"), "");  // the 8th redirect answer ends with an empty body
}

TEST_F(LocalHttps, RefusesWhatItMustNotAccept) {
  EXPECT_EQ(failure("/plain"), "redirect from https://127.0.0.1/plain to a non-HTTPS location refused");
  EXPECT_EQ(failure("/nowhere"), "redirect from https://127.0.0.1/nowhere had no Location header");
  EXPECT_EQ(failure("/missing"), "HTTP 404 from https://127.0.0.1/missing");
  EXPECT_EQ(failure("/big"), "response from https://127.0.0.1/big exceeds " +
                                 std::to_string(kMaxWebuiResponseBytes) + " bytes");
  // A certificate the client does not trust ends the request.
  const std::string untrusted = [&] {
    try {
      https_get("https://127.0.0.1/ok", "drelix-serve", HttpsEndpoint{port_, ""});
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("no failure");
  }();
  // Only the prefix is compared, as the reason after it is not fixed by this test.
  EXPECT_EQ(untrusted.rfind("request to https://127.0.0.1/ok failed: ", 0), 0u) << untrusted;
}

}  // namespace
}  // namespace drelix::serve
