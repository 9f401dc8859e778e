// The failure kinds every part of the agent throws.
//
// Each error carries a complete operator sentence as its message and may carry
// one inner error (its cause), so network failures keep the chain that
// OperatorLogDiagnostics later walks to pick a phrase. The top level prints
// Message() alone, never a trace.
//
// Errors are immutable values; they may be copied and thrown from any thread.
#ifndef VARNEL_SHARED_DIAGNOSTICS_ERRORS_H_
#define VARNEL_SHARED_DIAGNOSTICS_ERRORS_H_

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace Varnel::Shared::Diagnostics {

enum class ErrorKind {
  kFormat,        // agent.conf syntax or a file format; message starts with "path:line" where tied to a line
  kInvalidState,  // missing files, failed validation
  kArgument,      // bad arguments from the command line or a caller
  kNotSupported,  // an operation this host or build cannot do
  kHttpRequest,   // an HTTP exchange failed; optional status, usually an inner cause
  kSocket,        // a socket-level failure with its SocketErrorKind
  kTls,           // TLS authentication failure with its reason text
  kTimeout,       // any time-out
  kIo,            // other I/O failure (file or stream)
  kCanceled,      // the operation was cancelled through a stop token
  kJson,          // malformed JSON or a JSON value of the wrong shape
  kPkcs11,        // a PKCS#11 call failed (operation name and return value)
  kOther,
};

// Socket error kinds the operator texts distinguish.
enum class SocketErrorKind {
  kConnectionRefused,
  kTimedOut,
  kHostNotFound,
  kNetworkUnreachable,
  kConnectionReset,
  kOther,
};

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message, std::shared_ptr<const Error> inner = nullptr);
  ~Error() override;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  ErrorKind Kind() const noexcept { return kind_; }

  // The direct cause, or null.
  const Error* Inner() const noexcept { return inner_.get(); }
  const std::shared_ptr<const Error>& InnerPtr() const noexcept { return inner_; }

  // The innermost error of the chain (this error when it has no cause).
  const Error& RootCause() const noexcept;

  // A heap copy that keeps the dynamic type, for use as another error's cause.
  virtual std::shared_ptr<const Error> Clone() const;

  // Rethrows this error with its dynamic type.
  [[noreturn]] virtual void Rethrow() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> inner_;
};

#define VARNEL_DECLARE_ERROR(Name, KindValue)                                       \
  class Name : public Error {                                                       \
   public:                                                                          \
    explicit Name(std::string message, std::shared_ptr<const Error> inner = nullptr) \
        : Error(KindValue, std::move(message), std::move(inner)) {}                 \
    std::shared_ptr<const Error> Clone() const override {                           \
      return std::make_shared<Name>(*this);                                         \
    }                                                                               \
    [[noreturn]] void Rethrow() const override { throw *this; }                     \
  }

VARNEL_DECLARE_ERROR(FormatError, ErrorKind::kFormat);
VARNEL_DECLARE_ERROR(InvalidStateError, ErrorKind::kInvalidState);
VARNEL_DECLARE_ERROR(ArgumentError, ErrorKind::kArgument);
VARNEL_DECLARE_ERROR(NotSupportedError, ErrorKind::kNotSupported);
VARNEL_DECLARE_ERROR(TimeoutError, ErrorKind::kTimeout);
VARNEL_DECLARE_ERROR(IoError, ErrorKind::kIo);
VARNEL_DECLARE_ERROR(CanceledError, ErrorKind::kCanceled);
VARNEL_DECLARE_ERROR(JsonError, ErrorKind::kJson);

#undef VARNEL_DECLARE_ERROR

// An HTTP exchange failed. `status` is set when the server answered.
class HttpRequestError : public Error {
 public:
  HttpRequestError(std::string message, std::optional<int> status = std::nullopt,
                   std::shared_ptr<const Error> inner = nullptr)
      : Error(ErrorKind::kHttpRequest, std::move(message), std::move(inner)), status_(status) {}
  std::optional<int> Status() const noexcept { return status_; }
  std::shared_ptr<const Error> Clone() const override { return std::make_shared<HttpRequestError>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }

 private:
  std::optional<int> status_;
};

class SocketError : public Error {
 public:
  SocketError(SocketErrorKind socket_kind, std::string message, std::shared_ptr<const Error> inner = nullptr)
      : Error(ErrorKind::kSocket, std::move(message), std::move(inner)), socket_kind_(socket_kind) {}
  SocketErrorKind SocketKind() const noexcept { return socket_kind_; }
  std::shared_ptr<const Error> Clone() const override { return std::make_shared<SocketError>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }

  // Maps an errno value (ECONNREFUSED, ETIMEDOUT, ...) to a socket error kind.
  static SocketErrorKind KindFromErrno(int error_number) noexcept;
  // Maps a getaddrinfo() EAI_* code to a socket error kind.
  static SocketErrorKind KindFromGaiError(int gai_error) noexcept;

 private:
  SocketErrorKind socket_kind_;
};

// A TLS authentication failure. The message holds the reason; a refused
// server certificate says "remote certificate" and an incomplete chain says
// "PartialChain", the words the operator texts look for.
class TlsError : public Error {
 public:
  explicit TlsError(std::string message, std::shared_ptr<const Error> inner = nullptr)
      : Error(ErrorKind::kTls, std::move(message), std::move(inner)) {}
  std::shared_ptr<const Error> Clone() const override { return std::make_shared<TlsError>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// A PKCS#11 call failed: the operation word (for example "C_Sign") and the
// module's return value. Turned into an operator sentence before it is logged.
class Pkcs11Error : public Error {
 public:
  Pkcs11Error(std::string operation, unsigned long return_value, std::string message,
              std::shared_ptr<const Error> inner = nullptr)
      : Error(ErrorKind::kPkcs11, std::move(message), std::move(inner)),
        operation_(std::move(operation)),
        return_value_(return_value) {}
  const std::string& Operation() const noexcept { return operation_; }
  unsigned long ReturnValue() const noexcept { return return_value_; }
  std::shared_ptr<const Error> Clone() const override { return std::make_shared<Pkcs11Error>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }

 private:
  std::string operation_;
  unsigned long return_value_;
};

// Wraps any exception caught in a catch-all into an Error value, so the
// chain can be kept. A Varnel Error is cloned as it is; std::bad_alloc and
// other std::exception types become ErrorKind::kOther with their what().
std::shared_ptr<const Error> CaptureError(const std::exception_ptr& error);

// Same, for the exception currently being handled (call inside a catch).
std::shared_ptr<const Error> CaptureCurrentError();

}  // namespace Varnel::Shared::Diagnostics

#endif  // VARNEL_SHARED_DIAGNOSTICS_ERRORS_H_
