#include "agent/integrations/openssl_pkcs11_config_writer.h"

#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Integrations {
namespace {

Shared::Keys::AgentPrivateKeyReference Reference(std::string uri) {
  Shared::Keys::AgentPrivateKeyReference reference;
  reference.Storage = Shared::Keys::AgentKeyCustodyKind::Tpm;
  reference.Pkcs11Uri = std::move(uri);
  reference.TokenLabel = "varnel-agent";
  reference.ObjectLabel = "www-example-com";
  return reference;
}

TEST(OpenSslPkcs11ConfigWriterTest, WritesTheSixLinesWithoutAFinalLineFeed) {
  Testing::TempDir dir;
  auto output = dir / "deploy" / "openssl-pkcs11.conf";
  OpenSslPkcs11ConfigWriter::WriteAsync(output, "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so",
                                        dir / "deploy" / "site.crt", dir / "deploy" / "fullchain.pem",
                                        Reference(""), OpenSslPkcs11ConfigWriter::kQuorlenIntegrationName, {});
  EXPECT_EQ(Testing::ReadFile(output),
            "# NGINX/HAProxy Quorlen Quorlen Mode (PKCS#11 private key)\n"
            "# Certificate and chain remain on disk; private key stays in TPM.\n"
            "openssl.pkcs11.module = /usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so\n"
            "pkcs11.uri = pkcs11:token=varnel-agent;object=www-example-com;type=private\n"
            "ssl.certificate = " + (dir / "deploy" / "site.crt").string() + "\n" +
                "ssl.chain = " + (dir / "deploy" / "fullchain.pem").string());
}

TEST(OpenSslPkcs11ConfigWriterTest, StoredUriWinsAndAStopWritesNothing) {
  std::string text = OpenSslPkcs11ConfigWriter::BuildSnippet("m.so", "c.pem", "f.pem",
                                                             Reference("pkcs11:token=t;object=o;id=%01"), "X");
  EXPECT_NE(text.find("\npkcs11.uri = pkcs11:token=t;object=o;id=%01\n"), std::string::npos);
  Testing::TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(OpenSslPkcs11ConfigWriter::WriteAsync(dir / "s.conf", "m.so", "c", "f", Reference(""), "X",
                                                     stop.get_token()),
               Shared::Diagnostics::CanceledError);
  EXPECT_FALSE(std::filesystem::exists(dir / "s.conf"));
}

}  // namespace
}  // namespace Varnel::Agent::Integrations
