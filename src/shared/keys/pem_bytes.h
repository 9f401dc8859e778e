// Turns PEM private keys into the DER bytes that are sealed.
// Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_PEM_BYTES_H_
#define VARNEL_SHARED_KEYS_PEM_BYTES_H_

#include <string_view>

#include "shared/keys/secret_buffer.h"

namespace Varnel::Shared::Keys {

class PemBytes {
 public:
  // The Base64 body of the first "PRIVATE KEY" or "RSA PRIVATE KEY" block
  // (CR removed, empty lines dropped, body lines trimmed), decoded. Blank
  // text: ArgumentError "PEM is required."; no body: ArgumentError "PEM must
  // contain a PRIVATE KEY block.". The bytes are those of the block: PKCS#8
  // for "PRIVATE KEY", PKCS#1 for "RSA PRIVATE KEY".
  static SecretBytes FromPkcs8PrivateKey(std::string_view pem);

  // The first unencrypted private key of the text ("PRIVATE KEY", "RSA PRIVATE
  // KEY" or "EC PRIVATE KEY") re-encoded as PKCS#8 PrivateKeyInfo DER, the
  // form every sealed blob holds. Blank text: ArgumentError "PEM is
  // required."; no such block: ArgumentError "PEM must contain a PRIVATE KEY
  // block."; a block that does not parse: CryptographicError "The private key
  // PEM could not be read.".
  static SecretBytes ToPkcs8Der(std::string_view pem);

  // The block ToPkcs8Der decodes (its markers included), not decoded, so
  // that a caller can parse the key once for its own use. The same
  // ArgumentErrors for blank text and for text with no such block.
  static std::string_view PrivateKeyBlock(std::string_view pem);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_PEM_BYTES_H_
