#include "agent/keys/material/certificate_key_labels.h"

#include <gtest/gtest.h>

#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {
namespace {

using Labels = CertificateKeyLabels;

class CertificateKeyLabelsTest : public ::testing::Test {
 protected:
  Labels::Certificate Cert(std::string name, const Shared::Configuration::ClientCertificateRule* rule = nullptr) {
    return {name, rule, dir_ / name};
  }
  void WriteReference(const std::string& name, const std::string& label) {
    Shared::Keys::AgentPrivateKeyReference reference;
    reference.ObjectLabel = label;
    Shared::Keys::AgentPrivateKeyReferenceFile::Write((dir_ / name / "privkey.keyref").string(), reference);
  }

  Varnel::Testing::TempDir dir_;
  Shared::Configuration::ClientConfig config_;
  Varnel::Testing::LogCapture log_;
};

// The later certificate of a colliding pair gets a distinct, stable label;
// the certificate already holding the label keeps it.
TEST_F(CertificateKeyLabelsTest, CollisionsGetDistinctStableLabels) {
  const std::string wildcard = Labels::DistinctLabel("example-test", "*.example.test");
  EXPECT_EQ(wildcard.size(), std::string("example-test-").size() + 8);
  EXPECT_EQ(Labels::DistinctLabel("example-test", "*.EXAMPLE.test"), wildcard);

  auto labels = Labels::Assign(config_, {Cert("*.example.test"), Cert("example.test"), Cert("app.example.test")}, *log_.Logger());
  EXPECT_EQ(labels["example.test"], Labels::DistinctLabel("example-test", "example.test"));
  EXPECT_EQ(labels["*.example.test"], "example-test");  // sorts first
  EXPECT_EQ(labels["app.example.test"], "app-example-test");
  EXPECT_EQ(log_.Count("collides"), 1u);

  // example.test already holds the label: it keeps it, whatever the order.
  WriteReference("example.test", "example-test");
  log_.Clear();
  labels = Labels::Assign(config_, {Cert("*.example.test"), Cert("example.test")}, *log_.Logger());
  EXPECT_EQ(labels["example.test"], "example-test");
  EXPECT_EQ(labels["*.example.test"], wildcard);
  EXPECT_TRUE(log_.Contains("sync: *.example.test key label example-test collides with that of example.test; using " +
                            wildcard));

  labels = Labels::Assign(config_, {Cert("web.example.com"), Cert("web-example.com")}, *log_.Logger());
  EXPECT_NE(labels["web.example.com"], labels["web-example.com"]);
}

// Labels that differ but share a key file name are kept apart too; rule
// labels count, reserved ones are left out.
TEST_F(CertificateKeyLabelsTest, FileNameFormsAndRuleLabels) {
  Shared::Configuration::ClientCertificateRule dotted;
  dotted.TpmObjectLabel = "shop.key";
  Shared::Configuration::ClientCertificateRule underscored;
  underscored.TpmObjectLabel = "shop_key";
  Shared::Configuration::ClientCertificateRule reserved;
  reserved.TpmObjectLabel = "agent-identity";
  auto labels = Labels::Assign(
      config_, {Cert("a.test", &dotted), Cert("b.test", &underscored), Cert("c.test", &reserved)}, *log_.Logger());
  EXPECT_EQ(labels["a.test"], "shop.key");
  EXPECT_EQ(labels["b.test"], Labels::DistinctLabel("shop_key", "b.test"));
  EXPECT_EQ(labels.count("c.test"), 0u);
}

}  // namespace
}  // namespace Varnel::Agent::Keys
