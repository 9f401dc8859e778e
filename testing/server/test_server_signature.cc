/*
 * Checks an agent's signature header for one request. The Base64 header is decoded into a JSON
 * object, which must have exactly seven string members in a fixed order. Its fields are copied
 * into a TestRequestSignature and checked one at a time against the request. When all checks pass,
 * the canonical payload is rebuilt and its RSA PKCS#1 v1.5 SHA-256 signature is verified with the
 * client certificate's public key. Failures are reported as a reason string, not as exceptions,
 * and the first failing check decides the reason.
 */
#include "testing/server/test_server_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "shared/crypto/openssl_ptr_impl.h"
#include "testing/server/test_csr_key.h"

namespace Varnel::Testing {
namespace {

bool DecodeBase64(std::string_view text, std::string& out) {
  // Only padded Base64 in whole four-character groups is accepted, so an empty string or "QQ="
  // fails here.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::vector<unsigned char> buffer(text.size() / 4 * 3 + 1);
  int len = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the bytes that stand for '=' padding as zeros, so the padding count is
  // subtracted to give the real length.
  if (len < 0) return false;
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // Worked example: "QQ==" decodes to 3 bytes, the padding is 2, and the result is 1 byte.
  out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(len) - padding);
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // ASCII-only upper-casing, so the method comparison and the payload do not depend on the locale.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The RSA public key of a client certificate, remembered per thread (the
// server serves each connection on its own thread) for the certificate it
// last saw: parsing the PEM for every request would cost more than the
// check itself. Null when the certificate does not parse or is not RSA.
EVP_PKEY* ClientRsaPublicKey(std::string_view cert_pem) {
  struct Remembered {
    std::string pem;
    Shared::Crypto::EvpPkeyPtr key;
  };
  thread_local Remembered remembered;
  if (remembered.key && remembered.pem == cert_pem) return remembered.key.get();
  // The old key is dropped before parsing, so a certificate that fails to parse never leaves a
  // cached key that a later request could match.
  remembered.key.reset();
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Shared::Crypto::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return nullptr;
  Shared::Crypto::EvpPkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  remembered.pem.assign(cert_pem);
  remembered.key = std::move(key);
  return remembered.key.get();
}

bool VerifyRsaSha256(std::string_view cert_pem, std::string_view payload, std::string_view signature) {
  EVP_PKEY* key = ClientRsaPublicKey(cert_pem);
  if (key == nullptr) return false;
  Shared::Crypto::EvpMdContextPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  // pctx is owned by ctx and is freed with it; the padding is set explicitly rather than left to
  // the key's default.
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

}  // namespace

TestRequestSignature VerifyAgentSignature(std::string_view header_value, std::string_view method,
                                          std::string_view target, std::string_view body,
                                          std::string_view client_certificate_pem) {
  TestRequestSignature result;
  std::string json_text;
  if (!DecodeBase64(header_value, json_text)) {
    result.failure = "header is not Base64";
    return result;
  }
  // Parsing runs with exceptions off, so bad JSON yields a discarded value and fails the is_object
  // check below; ordered_json keeps the members in document order for the order check.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(json_text, nullptr, false);
  static const char* const kMembers[] = {"agent_id", "timestamp", "nonce", "method", "path", "body_sha256",
                                         "signature"};
  // The size check keeps the loop index within the seven kMembers names.
  if (!json.is_object() || json.size() != 7) {
    result.failure = "header is not a JSON object of seven members";
    return result;
  }
  size_t index = 0;
  for (const auto& [key, value] : json.items()) {
    if (key != kMembers[index++] || !value.is_string()) {
      result.failure = "header members are not the expected strings in order";
      return result;
    }
  }
  result.agent_id = json["agent_id"];
  result.timestamp = json["timestamp"];
  result.nonce = json["nonce"];
  result.method = json["method"];
  result.path = json["path"];
  result.body_sha256 = json["body_sha256"];
  result.signature = json["signature"];

  // Both patterns are built once per process and match only lower-case GUIDs and a timestamp with
  // exactly seven fractional digits followed by Z.
  static const std::regex kGuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}Z$)");
  std::string raw_signature;
  if (!std::regex_match(result.agent_id, kGuid) || !std::regex_match(result.nonce, kGuid)) {
    result.failure = "agent_id or nonce is not a lower-case GUID";
  } else if (!std::regex_match(result.timestamp, kTime)) {
    result.failure = "timestamp is not in the round-trip form";
  } else if (Upper(result.method) != Upper(method)) {
    result.failure = "method does not match the request";
  } else if (result.path != target) {
    result.failure = "path does not match the request target";
  } else if (result.body_sha256 != "sha256:" + TestSha256Hex(body)) {
    result.failure = "body digest does not match the body";
  } else if (client_certificate_pem.empty()) {
    result.failure = "no client certificate to verify against";
  } else if (!DecodeBase64(result.signature, raw_signature)) {
    result.failure = "signature is not Base64";
  } else {
    // The six fields are joined with "\n" in header order, with the method upper-cased, so "get"
    // in the header is signed as "GET".
    std::string payload = result.agent_id + "\n" + result.timestamp + "\n" + result.nonce + "\n" +
                          Upper(result.method) + "\n" + result.path + "\n" + result.body_sha256;
    if (VerifyRsaSha256(client_certificate_pem, payload, raw_signature)) {
      result.verified = true;
    } else {
      result.failure = "signature does not verify against the client certificate";
    }
  }
  return result;
}

}  // namespace Varnel::Testing
