/*
 * Tests the PKCS#11 snippet writer end to end in a temporary directory: the exact bytes, the
 * stored-URI case, a stop before writing, and atomic replacement of both an old file and a planted
 * symbolic link.
 */
#include "agent/integrations/openssl_pkcs11_config_writer.h"

#include <sys/stat.h>

#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Integrations {
namespace {

// A TPM-held key reference with fixed token and object labels; passing an empty URI makes the
// writer derive the URI from those labels.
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
  // The "deploy" subdirectory does not exist yet, so this also covers directory creation; the
  // default stop token never fires.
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
  // The surrounding line feeds make the search match only a whole line holding the stored URI
  // unchanged.
  EXPECT_NE(text.find("\npkcs11.uri = pkcs11:token=t;object=o;id=%01\n"), std::string::npos);
  Testing::TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(OpenSslPkcs11ConfigWriter::WriteAsync(dir / "s.conf", "m.so", "c", "f", Reference(""), "X",
                                                     stop.get_token()),
               Shared::Diagnostics::CanceledError);
  // The stop was requested before the call, so the writer throws before touching the disk and the
  // file never appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "s.conf"));
}

// The snippet replaces what is at its name as a whole, private to the
// owner: a file left by an earlier run (world-readable, longer) and a link
// planted at the name, whose target must stay untouched.
TEST(OpenSslPkcs11ConfigWriterTest, ReplacesTheFileAtomicallyPrivateAndWithoutFollowingLinks) {
  Testing::TempDir dir;
  const auto output = dir / "openssl-pkcs11.conf";
  const auto write = [&] {
    OpenSslPkcs11ConfigWriter::WriteAsync(output, "m.so", "c.pem", "f.pem", Reference(""), "X", {});
  };
  const std::string expected = OpenSslPkcs11ConfigWriter::BuildSnippet("m.so", "c.pem", "f.pem", Reference(""), "X");
  // lstat reports a link itself rather than its target, which the link check below relies on.
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  };

  // 4096 bytes is longer than the snippet, so any leftover tail from writing in place would show
  // up in the comparison; 0644 checks that the old mode is not kept.
  Testing::WriteFile(output, std::string(4096, '#'));
  ::chmod(output.c_str(), 0644);
  write();
  EXPECT_EQ(Testing::ReadFile(output), expected);
  // Masking with 07777 drops the file-type bits and leaves only the permission bits.
  EXPECT_EQ(mode_of(output) & 07777, 0600u);

  const auto victim = dir / "victim";
  Testing::WriteFile(victim, "keep me");
  std::filesystem::remove(output);
  std::filesystem::create_symlink(victim, output);
  write();
  EXPECT_EQ(Testing::ReadFile(victim), "keep me");
  // After the write the name holds a regular file, not the link.
  EXPECT_TRUE(S_ISREG(mode_of(output)));
  EXPECT_EQ(Testing::ReadFile(output), expected);
  // Nothing but the snippet and the untouched file: no temporary file left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator{}), 2);
}

}  // namespace
}  // namespace Varnel::Agent::Integrations
