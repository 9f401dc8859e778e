/*
 * Decides whether an error message may be shown to an operator as it stands. MapArgument keeps a
 * message only when it is not blank, is within kMaxOperatorMessageLength characters and holds no
 * infrastructure detail; otherwise it returns kGenericMessage. Detail is found by substring tests
 * against a fixed table, followed by the exception type name check in OperatorLogDiagnostics.
 */
#include "shared/api/management_api_errors.h"

#include <algorithm>
#include <array>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/operator_log_diagnostics.h"

namespace Varnel::Shared::Api {
namespace {

// One substring to look for, and whether it is matched through ContainsIgnoreCase or by a plain
// case-sensitive find.
struct Entry {
  std::string_view text;
  bool ignore_case;
};

// Tested in this order; the first hit decides.
constexpr std::array kInfrastructureDetail = {
    Entry{"LINQ", true},
    Entry{"DbSet", true},
    Entry{"could not be translated", true},
    Entry{"Translation of method", true},
    Entry{"Npgsql", true},
    Entry{"PostgreSQL", true},
    Entry{"SqlState", true},
    Entry{"innerexception", true},
    Entry{"inner exception", true},
    Entry{"exception", true},
    Entry{" at Microsoft.", false},
    Entry{" at System.", false},
    Entry{"stack trace", true},
    Entry{"soft-delete", true},
    Entry{"soft delete", true},
    Entry{"hard-delete", true},
    Entry{"hard delete", true},
    Entry{"deleted_at", true},
    Entry{"tombstone", true},
};


// For example, "é" encoded as C3 A9 counts once, because A9 is a continuation byte, while ASCII
// text counts one per byte.
std::size_t CountCodePoints(std::string_view text) {
  // Every byte that is not a UTF-8 continuation byte starts a character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string ManagementApiErrors::MapArgument(std::string_view message) {
  return IsOperatorSafeMessage(message) ? std::string(message) : std::string(kGenericMessage);
}

bool ManagementApiErrors::IsOperatorSafeMessage(std::string_view message) {
  if (Base::IsBlank(message)) return false;
  // The limit counts characters, not bytes, so a message in a non-ASCII script is measured by its
  // length in characters rather than by its encoded size.
  if (CountCodePoints(message) > kMaxOperatorMessageLength) return false;
  return !ContainsInfrastructureDetail(message);
}

bool ManagementApiErrors::ContainsInfrastructureDetail(std::string_view message) {
  for (const Entry& entry : kInfrastructureDetail) {
    // The two entries that start with " at " are matched case-sensitively. The loop stops at the
    // first entry that hits.
    const bool hit = entry.ignore_case ? Base::ContainsIgnoreCase(message, entry.text)
                                       : message.find(entry.text) != std::string_view::npos;
    if (hit) return true;
  }
  // Reached only when no table entry hits, so the type name check runs last.
  return ContainsCommonExceptionTypeName(message);
}

bool ManagementApiErrors::ContainsCommonExceptionTypeName(std::string_view message) {
  return Diagnostics::OperatorLogDiagnostics::ContainsExceptionTypeName(message);
}

}  // namespace Varnel::Shared::Api
