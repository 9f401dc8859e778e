#include "shared/diagnostics/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace Varnel::Shared::Diagnostics {
namespace {

TEST(ErrorTest, ChainKeepsDynamicTypesThroughCloneAndCapture) {
  auto socket = std::make_shared<SocketError>(SocketErrorKind::kConnectionRefused, "Connection refused");
  HttpRequestError http("request failed", 502, socket);
  EXPECT_EQ(http.RootCause().Kind(), ErrorKind::kSocket);
  EXPECT_EQ(http.Status(), 502);

  std::shared_ptr<const Error> captured;
  try {
    http.Rethrow();
  } catch (...) {
    captured = CaptureCurrentError();
  }
  ASSERT_NE(dynamic_cast<const HttpRequestError*>(captured.get()), nullptr);
  auto* root = dynamic_cast<const SocketError*>(&captured->RootCause());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->SocketKind(), SocketErrorKind::kConnectionRefused);

  try {
    throw std::runtime_error("plain");
  } catch (...) {
    captured = CaptureCurrentError();
  }
  EXPECT_EQ(captured->Kind(), ErrorKind::kOther);
  EXPECT_EQ(captured->Message(), "plain");
}

TEST(ErrorTest, ErrnoMapping) {
  EXPECT_EQ(SocketError::KindFromErrno(ECONNREFUSED), SocketErrorKind::kConnectionRefused);
  EXPECT_EQ(SocketError::KindFromErrno(ETIMEDOUT), SocketErrorKind::kTimedOut);
  EXPECT_EQ(SocketError::KindFromErrno(ENETUNREACH), SocketErrorKind::kNetworkUnreachable);
  EXPECT_EQ(SocketError::KindFromErrno(EACCES), SocketErrorKind::kOther);
}

}  // namespace
}  // namespace Varnel::Shared::Diagnostics
