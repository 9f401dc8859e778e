/*
 * Checks how Route adds the slash, how Url trims the server URL, and that a blank suffix raises
 * ArgumentError with its exact message.
 */
#include "shared/api/varnel_api_routes.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api {
namespace {

TEST(VarnelApiRoutesTest, JoinsSuffixToTheApiPrefix) {
  EXPECT_EQ(VarnelApiRoutes::Route("/clients/me/status"), "/v1/api/clients/me/status");
  EXPECT_EQ(VarnelApiRoutes::Route("clients/me/status"), "/v1/api/clients/me/status");
  EXPECT_EQ(VarnelApiRoutes::Route(VarnelApiRoutes::kEnroll), "/v1/api/clients/enroll");
  // A prefix constant ending in "/" plus an id keeps a single slash, because the suffix already
  // starts with one and Route adds none.
  EXPECT_EQ(VarnelApiRoutes::Route(std::string(VarnelApiRoutes::kCertificateRequestPrefix) + "42"),
            "/v1/api/certificates/requests/42");
}

TEST(VarnelApiRoutesTest, UrlDropsTrailingSlashesOfTheServerUrl) {
  EXPECT_EQ(VarnelApiRoutes::Url("https://host:8443", VarnelApiRoutes::kStatus),
            "https://host:8443/v1/api/clients/me/status");
  EXPECT_EQ(VarnelApiRoutes::Url("https://host:8443//", "clients/enroll"), "https://host:8443/v1/api/clients/enroll");
  // Url calls Route, so a blank suffix fails here as well.
  EXPECT_THROW(VarnelApiRoutes::Url("https://host", " "), Diagnostics::ArgumentError);
}

TEST(VarnelApiRoutesTest, BlankSuffixIsAnArgumentError) {
  for (const char* suffix : {"", "   "}) {
    try {
      VarnelApiRoutes::Route(suffix);
      ADD_FAILURE() << "accepted '" << suffix << "'";
    } catch (const Diagnostics::ArgumentError& e) {
      // what() must hold the message exactly, with nothing added.
      EXPECT_STREQ(e.what(), "suffix is required.");
    }
  }
}

}  // namespace
}  // namespace Varnel::Shared::Api
