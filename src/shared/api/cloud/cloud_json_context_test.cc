/*
 * Checks the cloud JSON binding and the status word converter against literal JSON text. It covers
 * the reading of each member and its default, the exact one-sentence JsonError for each kind of
 * malformed answer, the three shapes of claim steps, and the byte-exact request bodies. kHost and
 * kTask are well-formed lower-case GUIDs that the tests share.
 */
#include "shared/api/cloud/cloud_json_context.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api::Cloud {
namespace {

using Diagnostics::ArgumentError;
using Diagnostics::JsonError;

// Given in canonical lower case, so that reading the same GUID in upper case must compare equal to
// it.
constexpr const char* kHost = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kTask = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";

TEST(CloudHostProvisionStatusTest, WordsReadTrimmedInAnyCaseAndWriteInSnakeCase) {
  const std::vector<std::pair<std::string, CloudHostProvisionStatus>> read{
      {"not_provisioned", CloudHostProvisionStatus::NotProvisioned},
      {"PROVISIONING", CloudHostProvisionStatus::Provisioning},
      {"  Ready\t", CloudHostProvisionStatus::Ready},
      {"failed", CloudHostProvisionStatus::Failed},
  };
  // Covers an exact word, an upper-case word and a padded word, with a tab as the trailing blank.
  for (const auto& [word, status] : read) {
    EXPECT_EQ(CloudHostProvisionStatusJsonConverter::Read(word), status) << word;
  }
  EXPECT_EQ(CloudHostProvisionStatusJsonConverter::ToSnake(CloudHostProvisionStatus::NotProvisioned), "not_provisioned");
  EXPECT_EQ(CloudHostProvisionStatusJsonConverter::ToSnake(CloudHostProvisionStatus::Failed), "failed");
  // 0 and 5 lie just outside the enum's 1..4, so neither is found in the converter's table.
  EXPECT_THROW(CloudHostProvisionStatusJsonConverter::ToSnake(static_cast<CloudHostProvisionStatus>(0)), ArgumentError);
  EXPECT_THROW(CloudHostProvisionStatusJsonConverter::ToSnake(static_cast<CloudHostProvisionStatus>(5)), ArgumentError);

  // An empty word, a blank word, a word without its underscore, a word with added punctuation and
  // a digit are all refused with the same kInvalidWord text.
  for (const std::string word : {"", "  ", "notprovisioned", "provisioning!", "1"}) {
    try {
      CloudHostProvisionStatusJsonConverter::Read(word);
      ADD_FAILURE() << "accepted '" << word << "'";
    } catch (const JsonError& error) {
      EXPECT_EQ(error.Message(), "provision_status must be not_provisioned, provisioning, ready, or failed.");
    }
  }
}

TEST(CloudJsonContextTest, StatusAnswerReadsEveryMemberAndKeepsDefaults) {
  // The members come out of declaration order, with an unknown "extra" array among them, to show
  // that order does not matter and that unknown members are skipped.
  const auto full = CloudJsonContext::ReadAgentCloudStatusResponse(
      std::string(R"({"provision_playbook_id":"pb-1","extra":[1,2],"enabled":true,"id_host":")") +
      "3F2504E0-4F89-11D3-9A0C-0305E82C3301" + R"(","provision_status":" PROVISIONING ","id_provisioning_task":")" +
      kTask + "\"}");
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->Enabled);
  EXPECT_EQ(full->IdHost, kHost);  // canonical lower case
  EXPECT_EQ(full->ProvisionStatus, CloudHostProvisionStatus::Provisioning);
  EXPECT_EQ(full->IdProvisioningTask, kTask);
  EXPECT_EQ(full->ProvisionPlaybookId, "pb-1");

  // "Enabled" with a capital E is an unknown member, so enabled keeps false, and the null
  // provision_status leaves the status empty.
  const auto empty = CloudJsonContext::ReadAgentCloudStatusResponse(R"({"Enabled":true,"provision_status":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Enabled);  // names are case-sensitive
  EXPECT_FALSE(empty->IdHost.has_value());
  EXPECT_FALSE(empty->ProvisionStatus.has_value());
  EXPECT_FALSE(empty->IdProvisioningTask.has_value());

  // Blanks around null still parse as a JSON null document, which reads as no record.
  EXPECT_FALSE(CloudJsonContext::ReadAgentCloudStatusResponse(" null ").has_value());
}

TEST(CloudJsonContextTest, MalformedAnswersFailAsAWholeWithOneSentence) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Each case fails on its one bad member. The message names that member, or names the document
  // when the text is not JSON or not an object.
  const std::vector<Case> status_cases{
      {R"({"enabled":true,"provision_status":"installing"})",
       "provision_status must be not_provisioned, provisioning, ready, or failed."},
      {R"({"provision_status":""})", "provision_status must be not_provisioned, provisioning, ready, or failed."},
      {R"({"provision_status":2})", "provision_status must be not_provisioned, provisioning, ready, or failed."},
      {R"({"enabled":"true"})", "enabled must be true or false."},
      {R"({"id_host":"host-1"})", "id_host must be a GUID."},
      {R"({"id_provisioning_task":"3f2504e04f8911d39a0c0305e82c3301"})", "id_provisioning_task must be a GUID."},
      {R"({"provision_playbook_id":7})", "provision_playbook_id must be a string."},
      {"<html>", "The cloud status answer is not valid JSON."},
      {"", "The cloud status answer is not valid JSON."},
      {"[]", "The cloud status answer is not a JSON object."},
  };
  // A null id_host is refused here, although the status answer allows it, because the claim reads
  // its GUIDs as required. A JSON string document is refused as not an object.
  const std::vector<Case> claim_cases{
      {R"({"id_host":null})", "id_host must be a GUID."},
      {R"({"id_task":42})", "id_task must be a GUID."},
      {R"({"steps":{"label":"a"}})", "steps must be a list."},
      {R"({"steps":[null]})", "Each of steps must be a JSON object."},
      {R"({"steps":[{"label":"a","script":["echo"]}]})", "script must be a string."},
      {R"({"steps":[{"label":false,"script":"true"}]})", "label must be a string."},
      {"{\"steps\":[", "The provision claim answer is not valid JSON."},
      {"\"steps\"", "The provision claim answer is not a JSON object."},
  };
  // Takes each reader as a function pointer. A read that returns instead of throwing is reported
  // as having accepted that text.
  const auto expect_refused = [](const std::vector<Case>& cases, auto read) {
    for (const auto& c : cases) {
      try {
        read(c.json);
        ADD_FAILURE() << "accepted " << c.json;
      } catch (const JsonError& error) {
        EXPECT_EQ(error.Message(), c.message) << c.json;
      }
    }
  };
  expect_refused(status_cases, &CloudJsonContext::ReadAgentCloudStatusResponse);
  expect_refused(claim_cases, &CloudJsonContext::ReadClaimCloudHostProvisionResponse);
}

TEST(CloudJsonContextTest, ClaimAnswerStepsAbsentNullEmptyOrListed) {
  // An empty object leaves both GUIDs at kEmptyGuid and the steps absent.
  const auto without = CloudJsonContext::ReadClaimCloudHostProvisionResponse("{}");
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->IdHost, kEmptyGuid);
  EXPECT_EQ(without->IdTask, kEmptyGuid);
  EXPECT_FALSE(without->Steps.has_value());
  EXPECT_FALSE(CloudJsonContext::ReadClaimCloudHostProvisionResponse(R"({"steps":null})")->Steps.has_value());
  // An empty list gives an engaged but empty vector, unlike the absent and null cases just above.
  EXPECT_TRUE(CloudJsonContext::ReadClaimCloudHostProvisionResponse(R"({"steps":[]})")->Steps->empty());
  EXPECT_FALSE(CloudJsonContext::ReadClaimCloudHostProvisionResponse("null").has_value());

  // The third step has a null label and a null script plus an unknown timeout member. It still
  // reads, with empty texts.
  const auto claim = CloudJsonContext::ReadClaimCloudHostProvisionResponse(
      std::string(R"({"id_host":")") + kHost + R"(","id_task":")" + kTask +
      R"(","playbook_id":"ubuntu-base","steps":[{"label":"update","script":"apt-get update"},{"script":"true"},)"
      R"({"label":null,"script":null,"timeout":5}]})");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->IdHost, kHost);
  EXPECT_EQ(claim->IdTask, kTask);
  EXPECT_EQ(claim->PlaybookId, "ubuntu-base");
  ASSERT_EQ(claim->Steps->size(), 3u);
  EXPECT_EQ((*claim->Steps)[0].Label, "update");
  EXPECT_EQ((*claim->Steps)[0].Script, "apt-get update");
  // The second step has no label member at all, so its label reads as empty.
  EXPECT_EQ((*claim->Steps)[1].Label, "");
  EXPECT_EQ((*claim->Steps)[2].Script, "");
}

TEST(CloudJsonContextTest, RequestsAreCompactInOrderWithNullsAndEmptyStrings) {
  // A default-built request writes both members as empty strings instead of leaving them out.
  EXPECT_EQ(CloudJsonContext::Serialize(ClaimCloudHostProvisionRequest{}), R"({"os_id":"","os_version_codename":""})");
  EXPECT_EQ(CloudJsonContext::Serialize(ClaimCloudHostProvisionRequest{"ubuntu", "noble"}),
            R"({"os_id":"ubuntu","os_version_codename":"noble"})");

  // An error of nullopt is written as JSON null, not as an absent member.
  ReportCloudHostProvisionRequest completed{kHost, kTask, "completed", std::nullopt};
  EXPECT_EQ(CloudJsonContext::Serialize(completed), std::string(R"({"id_host":")") + kHost + R"(","id_task":")" +
                                                        kTask + R"(","outcome":"completed","error":null})");

  // Step output is arbitrary bytes: invalid UTF-8 is replaced, never fatal;
  // quotes and control characters are escaped.
  ReportCloudHostProvisionRequest failed{kHost, kTask, "failed", std::string("Step 'a' failed (exit 1). \"x\"\n\xff")};
  const std::string body = CloudJsonContext::Serialize(failed);
  // The quote and the newline come out escaped, and the trailing byte 0xFF comes out as the three
  // bytes of U+FFFD just before the closing quote.
  EXPECT_NE(body.find(R"("error":"Step 'a' failed (exit 1). \"x\"\n)" "\xEF\xBF\xBD\"}"), std::string::npos) << body;

  // The report reads back as written (the agent keeps unsent outcomes so).
  EXPECT_EQ(CloudJsonContext::ReadReportCloudHostProvisionRequest(CloudJsonContext::Serialize(completed)), completed);
}

}  // namespace
}  // namespace Varnel::Shared::Api::Cloud
