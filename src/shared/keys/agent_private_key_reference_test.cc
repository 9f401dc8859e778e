#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_generation_result.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Keys {
namespace {

using Diagnostics::ArgumentError;
using Diagnostics::InvalidStateError;
using Diagnostics::IoError;
using Diagnostics::JsonError;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using Varnel::Testing::FileMode;

TEST(AgentPrivateKeyReferenceFileTest, WritesIndentedJsonWithOneNewlineAndReadsItBack) {
  TempDir dir;
  AgentPrivateKeyReference reference;
  reference.Storage = AgentKeyCustodyKind::Tpm;
  reference.Pkcs11Uri = "pkcs11:token=varnel-agent;object=agent-identity;type=private";
  reference.TokenLabel = "varnel-agent";
  reference.ObjectLabel = "agent-identity";
  reference.IsIdentityKey = true;
  const auto path = dir / "new" / "client.keyref";
  AgentPrivateKeyReferenceFile::Write(path.string(), reference);

  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"storage\": 2,\n"
            "  \"pkcs11_uri\": \"pkcs11:token=varnel-agent;object=agent-identity;type=private\",\n"
            "  \"token_label\": \"varnel-agent\",\n"
            "  \"object_label\": \"agent-identity\",\n"
            "  \"algorithm\": \"rsa_2048\",\n"
            "  \"is_identity_key\": true\n"
            "}\n");
  EXPECT_EQ(AgentPrivateKeyReferenceFile::Read(path.string()), reference);
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(dir / "new"), 0700u);
  // Only the file itself remains: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "new"), {}), 1);

  reference.ObjectLabel = "replaced";
  AgentPrivateKeyReferenceFile::Write(path.string(), reference);
  EXPECT_EQ(AgentPrivateKeyReferenceFile::Read(path.string()).ObjectLabel, "replaced");
}

TEST(AgentPrivateKeyReferenceFileTest, ReadErrors) {
  TempDir dir;
  const std::string path = (dir / "x.keyref").string();
  struct Case {
    const char* content;
    const char* message;  // nullptr: a JSON error of any text
  };
  const std::string version_message = "Unsupported key reference version in " + path + ".";
  const std::string label_message = "Key reference file missing object label: " + path + ".";
  const std::string empty_message = "Key reference file is empty: " + path;
  const Case cases[] = {
      {R"({"version":2,"object_label":"a"})", version_message.c_str()},
      {R"({"storage":0,"object_label":"a"})", version_message.c_str()},
      {R"({"version":1,"object_label":""})", label_message.c_str()},
      {R"({"version":1,"object_label":"  "})", label_message.c_str()},
      {"null", empty_message.c_str()},
      {R"({"version":1,"storage":"tpm","object_label":"a"})", nullptr},
      {"{not json", nullptr},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    try {
      AgentPrivateKeyReferenceFile::Read(path);
      ADD_FAILURE() << c.content;
    } catch (const InvalidStateError& e) {
      ASSERT_NE(c.message, nullptr) << c.content;
      EXPECT_EQ(e.Message(), c.message);
    } catch (const JsonError&) {
      EXPECT_EQ(c.message, nullptr) << c.content;
    }
    AgentPrivateKeyReference reference;
    std::string error;
    EXPECT_FALSE(AgentPrivateKeyReferenceFile::TryRead(path, reference, error));
    EXPECT_EQ(error, "The operation could not be completed. Try again or contact support.");
  }
}

TEST(AgentPrivateKeyReferenceFileTest, MissingFieldsReadAsZeroValuesAndUnknownOnesAreIgnored) {
  TempDir dir;
  const auto path = dir / "a.keyref";
  WriteFile(path, R"({"extra":[1,2],"object_label":"web","version":1})");
  const AgentPrivateKeyReference reference = AgentPrivateKeyReferenceFile::Read(path.string());
  EXPECT_EQ(reference.Storage, AgentKeyCustodyKind::SoftwareSealed);
  EXPECT_EQ(reference.Algorithm, "");
  EXPECT_FALSE(reference.IsIdentityKey);
}

TEST(AgentPrivateKeyReferenceFileTest, MissingFileAndBlankPath) {
  TempDir dir;
  const std::string path = (dir / "none.keyref").string();
  try {
    AgentPrivateKeyReferenceFile::Read(path);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.Message(), "Key reference file not found: " + path);
  }
  AgentPrivateKeyReference reference;
  std::string error;
  EXPECT_FALSE(AgentPrivateKeyReferenceFile::TryRead(path, reference, error));
  EXPECT_THROW(AgentPrivateKeyReferenceFile::TryRead(" ", reference, error), ArgumentError);
  EXPECT_THROW(AgentPrivateKeyReferenceFile::Write("", reference), ArgumentError);
}

TEST(AgentPrivateKeyReferenceTest, Pkcs11UrisEncodeLabelsAndDropHandles) {
  AgentPrivateKeyReference reference;
  reference.TokenLabel = "varnel agent";
  reference.ObjectLabel = "web;type=public/ü";
  EXPECT_EQ(reference.BuildPkcs11Uri(), "pkcs11:token=varnel%20agent;object=web%3Btype%3Dpublic%2F%C3%BC;type=private");
  EXPECT_EQ(reference.BuildOpenSslPkcs11Uri(), reference.BuildPkcs11Uri());

  // A stored URI wins for the full form and is ignored by the OpenSSL form
  // while both labels are set.
  reference.Pkcs11Uri = "pkcs11:token=t;object=o;type=private;handle=3;public=4";
  EXPECT_EQ(reference.BuildPkcs11Uri(), reference.Pkcs11Uri);
  EXPECT_EQ(reference.BuildOpenSslPkcs11Uri(), "pkcs11:token=varnel%20agent;object=web%3Btype%3Dpublic%2F%C3%BC;type=private");

  AgentPrivateKeyReference stored_only;
  stored_only.Pkcs11Uri = "pkcs11:token=t;object=o%3Bhandle%3D1;;type=private; HANDLE=3 ;public=4";
  EXPECT_EQ(stored_only.BuildOpenSslPkcs11Uri(), "pkcs11:token=t;object=o%3Bhandle%3D1;type=private");
  stored_only.Pkcs11Uri = "pkcs11:handle=9;token=t;object=o";
  EXPECT_EQ(stored_only.BuildOpenSslPkcs11Uri(), "pkcs11:token=t;object=o");
}

TEST(AgentPrivateKeyReferenceTest, PathHelpers) {
  EXPECT_TRUE(AgentPrivateKeyReference::IsKeyReferencePath("/id/CLIENT.KEYREF"));
  EXPECT_TRUE(AgentPrivateKeyReference::IsKeyReferencePath(".keyref"));
  EXPECT_FALSE(AgentPrivateKeyReference::IsKeyReferencePath("keyref"));
  EXPECT_FALSE(AgentPrivateKeyReference::IsKeyReferencePath("/id/agent.key.enc"));

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/d/privkey.KEY", "/d/privkey.keyref"},
               {"/d/client.keyref", "/d/client.keyref"},
               {"/d/key.pem", "/d/key.pem.keyref"},
               {"/d/akey", "/d/akey.keyref"}};
  for (const Case& c : cases) EXPECT_EQ(AgentPrivateKeyReferencePath::Normalize(c.in), c.out);
  EXPECT_THROW(AgentPrivateKeyReferencePath::Normalize("  "), ArgumentError);
}

TEST(AgentPrivateKeyReferenceTest, LooksLikePemPrivateKeyFileReadsOnlyTheFirstLine) {
  TempDir dir;
  WriteFile(dir / "a.pem", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n");
  WriteFile(dir / "b.pem", "\n-----BEGIN PRIVATE KEY-----\n");
  WriteFile(dir / "c.keyref", "-----BEGIN PRIVATE KEY-----\n");
  WriteFile(dir / "d.pem", "");
  WriteFile(dir / "e.pem", "-----begin rsa private key-----");
  EXPECT_TRUE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "a.pem").string()));
  EXPECT_FALSE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "b.pem").string()));
  EXPECT_FALSE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "c.keyref").string()));
  EXPECT_FALSE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "d.pem").string()));
  EXPECT_TRUE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "e.pem").string()));
  EXPECT_FALSE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "missing").string()));
  EXPECT_FALSE(AgentPrivateKeyReference::LooksLikePemPrivateKeyFile(dir.Path().string()));
}

TEST(AgentKeyGenerationResultTest, EqualityNeedsTheSameReferenceObject) {
  auto reference = std::make_shared<const AgentPrivateKeyReference>();
  auto copy = std::make_shared<const AgentPrivateKeyReference>(*reference);
  EXPECT_EQ(AgentKeyGenerationResult("csr", std::nullopt, reference), AgentKeyGenerationResult("csr", std::nullopt, reference));
  EXPECT_NE(AgentKeyGenerationResult("csr", std::nullopt, reference), AgentKeyGenerationResult("csr", std::nullopt, copy));
  EXPECT_NE(AgentKeyGenerationResult("csr", std::nullopt, reference), AgentKeyGenerationResult("csr", "", reference));
}

}  // namespace
}  // namespace Varnel::Shared::Keys
