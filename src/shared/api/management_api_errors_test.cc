/*
 * Tests the operator-message filter in three ways: the 512-character limit, which is counted in
 * code points rather than bytes; a table of messages that must either pass or be replaced; and the
 * case-sensitive check for exception names. MapArgument is compared with kGenericMessage, while
 * the other tests call the predicates directly.
 */
#include "shared/api/management_api_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace Varnel::Shared::Api {
namespace {

TEST(ManagementApiErrorsTest, LengthBoundary) {
  // 512 one-byte characters sit exactly at kMaxOperatorMessageLength and come back unchanged,
  // while 513 are replaced by the generic sentence.
  const std::string at_limit(512, 'a');
  const std::string over_limit(513, 'a');
  EXPECT_EQ(ManagementApiErrors::MapArgument(at_limit), at_limit);
  EXPECT_EQ(ManagementApiErrors::MapArgument(over_limit), ManagementApiErrors::kGenericMessage);
  // Characters, not bytes: 512 two-byte letters still pass.
  std::string umlauts;
  // 512 two-byte sequences make 1024 bytes but only 512 characters, so a byte count would reject
  // them; one more ASCII letter makes 513 characters and fails.
  for (int i = 0; i < 512; ++i) umlauts += "\xC3\xBC";
  EXPECT_TRUE(ManagementApiErrors::IsOperatorSafeMessage(umlauts));
  EXPECT_FALSE(ManagementApiErrors::IsOperatorSafeMessage(umlauts + "u"));
}

TEST(ManagementApiErrorsTest, MessagesTable) {
  struct Case {
    const char* message;
    bool safe;
  };
  // Apart from the two blank rows, each unsafe row carries one kind of internal wording
  // (exception, query, driver, SQL state, stack frame, deletion bookkeeping), and the safe rows
  // are plain sentences for an operator.
  for (const Case& c : {
           Case{"Certificate name is already in use.", true},
           Case{"", false},
           Case{"   ", false},
           Case{"Something threw an EXCEPTION here.", false},
           Case{"see InnerException for details", false},
           Case{"The LINQ expression could not be translated.", false},
           Case{"npgsql: connection reset", false},
           Case{"SQLSTATE 23505", false},
           Case{"   at System.Net.Http.HttpClient.Send()", false},
           Case{"arrived at system.", true},  // case-sensitive entry
           Case{"Row is in the tombstone table.", false},
           Case{"column deleted_at is set", false},
           Case{"The record was Soft-Deleted.", false},
           Case{"Stack Trace follows", false},
       }) {
    // Streaming the message names the failing row in the test output.
    EXPECT_EQ(ManagementApiErrors::IsOperatorSafeMessage(c.message), c.safe) << c.message;
  }
}

TEST(ManagementApiErrorsTest, ExceptionTypeNamesAreCaseSensitive) {
  // Names match with their exact case anywhere in the text, even inside a dotted type path; a
  // lower-case spelling or plain wording about I/O does not count.
  EXPECT_TRUE(ManagementApiErrors::ContainsCommonExceptionTypeName("a JsonException happened"));
  EXPECT_TRUE(ManagementApiErrors::ContainsCommonExceptionTypeName("System.IO.IOException"));
  EXPECT_FALSE(ManagementApiErrors::ContainsCommonExceptionTypeName("a jsonexception happened"));
  EXPECT_FALSE(ManagementApiErrors::ContainsCommonExceptionTypeName("I/O failed"));
}

}  // namespace
}  // namespace Varnel::Shared::Api
