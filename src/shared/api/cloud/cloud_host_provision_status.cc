/*
 * Maps the provision status to and from its JSON word through one table, kWords, so writing and
 * reading always use the same four words. A value that is not in the table throws ArgumentError on
 * writing, and a word that is not in it throws JsonError on reading.
 */
#include "shared/api/cloud/cloud_host_provision_status.h"

#include <array>
#include <string>
#include <utility>

#include "shared/configuration/case_insensitive.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api::Cloud {
namespace {

constexpr std::array<std::pair<CloudHostProvisionStatus, std::string_view>, 4> kWords{{
    {CloudHostProvisionStatus::NotProvisioned, "not_provisioned"},
    {CloudHostProvisionStatus::Provisioning, "provisioning"},
    {CloudHostProvisionStatus::Ready, "ready"},
    {CloudHostProvisionStatus::Failed, "failed"},
}};

}  // namespace

std::string_view CloudHostProvisionStatusJsonConverter::ToSnake(CloudHostProvisionStatus value) {
  for (const auto& [status, word] : kWords) {
    if (status == value) return word;
  }
  // Only a value cast from a number outside 1..4, such as 0 or 5, gets here, and the message
  // carries that number.
  throw Diagnostics::ArgumentError("value is not a known cloud host provision status (" +
                                   std::to_string(static_cast<int>(value)) + ").");
}

CloudHostProvisionStatus CloudHostProvisionStatusJsonConverter::Read(std::string_view word) {
  // Trimming comes before lower-casing, so "  Ready\t" becomes "ready". A blank word becomes empty
  // and matches none of the words.
  const std::string normalized = Configuration::ToLowerAscii(Configuration::TrimBlanks(word));
  for (const auto& [status, known] : kWords) {
    if (normalized == known) return status;
  }
  throw Diagnostics::JsonError(std::string(kInvalidWord));
}

}  // namespace Varnel::Shared::Api::Cloud
