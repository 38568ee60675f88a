#pragma once
// Ed25519 signatures of release documents: a classic manifest is signed by its detached
// "manifest.sig", a release pointer by its `sig` field. The launcher holds only the public key,
// written as 64 hexadecimal digits; a signature travels as padded standard Base64.
#include <array>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

using Ed25519PublicKey = std::array<unsigned char, 32>;

// "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены."
std::string signature_invalid_error();

// The key's bytes after the key checks of `verify_manifest_signature` (length, hexadecimal,
// curve point), each failing with its own text.
Result<Ed25519PublicKey> parse_manifest_public_key(std::string_view key_text);

// Verifies a detached Ed25519 signature (pure Ed25519, no context, no prehash) over the message
// bytes. The key text is already trimmed and not empty; the signature text is trimmed here.
// Checks, in order: key length, key hex, key point, Base64, signature length, signature.
Status verify_manifest_signature(std::string_view message, std::string_view signature_text,
                                 std::string_view public_key_text);

// What the fetch does with the signature of a document it obtained.
enum class SignatureCheck {
  Verify,    // a key is configured: the document is accepted only with a valid signature
  Unsigned,  // local folder without a key: read unverified (the caller logs the warning below)
};

// Signatures fail closed for remote sources: a document from a remote base is refused when the
// key (trimmed here) is empty ("Ключ подписи манифеста не задан: …") or is not a valid Ed25519
// key. A local folder without a key gives `Unsigned`; with a key, `Verify` (and an invalid key
// is then refused by `verify_manifest_signature`).
Result<SignatureCheck> manifest_signature_requirement(std::string_view public_key_text, bool remote_source);

// The warning the fetch logs when it reads a local manifest without a key.
std::string unsigned_local_manifest_warning();

}  // namespace launcher
