#include "agent/terminal/terminal_channel_connection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/http/testing/recording_key_lock.h"
#include "shared/crypto/platform_ca_chain_validator.h"
#include "shared/crypto/x509_certificate.h"
#include "testing/server/terminal_channel_route.h"
#include "testing/server/test_server.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Crypto::X509Certificate;

// The channel's handshake signs with the client key: the key's lock is held
// through it (the server check runs inside the handshake) on the connecting
// thread, and given back before the upgrade.
TEST(TerminalChannelConnectionTest, HoldsTheClientKeyLockThroughTheHandshake) {
  Testing::TestServer server;
  Testing::TestTerminalChannel channel(server);
  auto key_lock = std::make_shared<Http::RecordingKeyLock>();
  std::vector<int> held_in_handshake;
  const X509Certificate platform_ca = X509Certificate::FromPem(server.PlatformCaPem());
  TerminalChannelConnectionOptions options;
  options.tls.server_check = [&held_in_handshake, key_lock, platform_ca](const X509Certificate& certificate,
                                                                         std::span<const X509Certificate> chain,
                                                                         const std::function<bool()>&) {
    held_in_handshake.push_back(key_lock->depth);
    const bool ok =
        Shared::Crypto::PlatformCaChainValidator::ValidateServerCertificate(certificate, platform_ca, "127.0.0.1", chain);
    return Http::ServerCertificateVerdict{ok, ok ? "" : "The remote certificate was rejected."};
  };
  const auto credential = server.IssueClientCredential("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b");
  options.tls.client_certificates.push_back(
      X509Certificate::FromPem(credential.certificate_pem).WithPrivateKeyPem(credential.private_key_pem));
  options.tls.client_key_lock = key_lock;
  options.tls.connect_timeout = Varnel::Testing::Scaled(std::chrono::seconds(10));
  const auto connection = TerminalChannelConnection::Connect(
      "wss://127.0.0.1:" + std::to_string(server.Port()) + "/v1/api/clients/me/terminal/channel", std::move(options),
      {});
  EXPECT_TRUE(channel.WaitForConnections(1, Varnel::Testing::Scaled(std::chrono::seconds(10))));
  EXPECT_EQ(held_in_handshake, std::vector<int>{1});
  EXPECT_EQ(key_lock->taken, 2);  // the key's set-up, then the handshake
  EXPECT_EQ(key_lock->depth, 0);
  EXPECT_EQ(key_lock->owner, std::this_thread::get_id());
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
