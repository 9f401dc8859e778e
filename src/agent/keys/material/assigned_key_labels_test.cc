#include "agent/keys/material/assigned_key_labels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Varnel::Agent::Keys {
namespace {

// Labels that are the name made TPM-safe are held as the name alone; others
// as text of their own. Look-ups find either in any letter case, and a name
// given twice keeps its last label.
TEST(AssignedKeyLabelsTest, FindsEveryLabelAsGiven) {
  AssignedKeyLabels::Builder builder(5, 0);
  builder.Add("web.example.com", "web-example-com");  // the name made TPM-safe
  builder.Add("Mail.Example.com", "Mail-Example-com");
  builder.Add("shop.test", "shop.key");  // a rule's label
  builder.Add("api.test", "api-test-0badc0de");
  builder.Add("API.test", "api-test");  // the same name again: the later wins
  const AssignedKeyLabels labels = std::move(builder).Build();

  struct Case {
    const char* name;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"web.example.com", "web-example-com"},
      {"WEB.EXAMPLE.COM", "web-example-com"},
      {"mail.example.com", "Mail-Example-com"},
      {"shop.test", "shop.key"},
      {"SHOP.TEST", "shop.key"},
      {"api.test", "api-test"},
      {"Api.Test", "api-test"},
      {"other.test", std::nullopt},
      {"shop.tes", std::nullopt},
      {"shop.testx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels.Find(c.name), c.label);
    EXPECT_EQ(labels.count(c.name), c.label ? 1u : 0u);
  }
  EXPECT_EQ(labels.size(), 4u);
}

}  // namespace
}  // namespace Varnel::Agent::Keys
