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
  Unsigned,  // no key, from a local folder or over https: read unverified (the caller logs a warning)
};

// Where a release document comes from.
enum class DocumentOrigin {
  LocalFolder,
  Https,      // a remote base over https: the server's certificate vouches for what it serves
  PlainHttp,  // a remote base over plain http: anyone on the path could swap the document
};

// An empty key (trimmed here) turns the signature check off, except over plain http, where the
// document is refused ("Ключ подписи манифеста не задан: …"): it names the game's executables. A
// remote source with a key that is not a valid Ed25519 key is refused; a local folder with a key
// gives `Verify` (an invalid key is then refused by `verify_manifest_signature`).
Result<SignatureCheck> manifest_signature_requirement(std::string_view public_key_text, DocumentOrigin origin);

// The warnings the fetch logs, once per fetch, when it reads a release without a key.
std::string unsigned_local_manifest_warning();
std::string unsigned_https_manifest_warning();

}  // namespace launcher
