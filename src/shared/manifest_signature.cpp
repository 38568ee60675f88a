/*
 * Decides whether a release document needs a signature and verifies Ed25519 signatures with
 * libsodium. The requirement depends on the document's origin and on whether a key is set;
 * verification parses the key, decodes the Base64 signature and checks it over the message bytes.
 * A remote source's key goes through the same parser in both steps, so a bad key is refused with
 * the same reason. Failures come back as error results.
 */
#include "shared/manifest_signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <vector>

#include "shared/unicode_trim.hpp"

namespace launcher {
namespace {

void ensure_sodium() {
  // sodium_init picks the fastest implementations and seeds nothing we use; calling it once is
  // enough and later calls are cheap no-ops.
  static const int ready = sodium_init();
  (void)ready;
}

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why libsodium refused a text: the first symbol outside the alphabet, symbols after the
// padding, a wrong amount of padding, or unused bits set in the last symbol.
std::string base64_failure_reason(std::string_view text) {
  // Up to the first '=' each character must belong to the alphabet, and from there on only '=' may
  // follow: in "QUJ=RA==" the R at offset 4 is reported, as its byte value 82.
  size_t pad = text.find('=');
  size_t body_end = pad == std::string_view::npos ? text.size() : pad;
  for (size_t i = 0; i < body_end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!is_base64_symbol(c)) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  for (size_t i = body_end; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c != '=') return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  if (text.size() % 4 != 0 || text.size() - body_end > 2) return "Invalid padding";
  // What remains is stray bits. In "QUJ=" three symbols carry 18 bits for 2 bytes, so the low two
  // bits of J (value 9) would have to be zero. At least two symbols precede the padding here, and
  // empty text decodes without error, so the index is in range.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[body_end - 1]),
                     body_end - 1);
}

Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Three bytes for every four symbols plus one spare group, so the buffer cannot be too small and
  // a refusal concerns the text itself: 88 symbols get 69 bytes for a 64-byte signature.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no characters to ignore and no end pointer, inner whitespace or leftover text makes the
  // call fail instead of stopping early.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return make_error(base64_failure_reason(text));
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string signature_invalid_error() { return "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены."; }

Result<Ed25519PublicKey> parse_manifest_public_key(std::string_view key_text) {
  ensure_sodium();
  if (key_text.size() != 64) {
    return make_error(fmt::format(
        "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено {} символов", key_text.size()));
  }
  Ed25519PublicKey key{};
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin can stop at a character that is not hexadecimal and still
  // return 0, so the decoded length and the end position must be tested as well.
  if (sodium_hex2bin(key.data(), key.size(), key_text.data(), key_text.size(), nullptr, &len, &end) != 0 ||
      len != key.size() || end != key_text.data() + key_text.size()) {
    return make_error("Некорректный hex в публичном ключе");
  }
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return make_error("Некорректный публичный ключ: точка не лежит на кривой Ed25519 или имеет малый порядок");
  }
  return key;
}

Status verify_manifest_signature(std::string_view message, std::string_view signature_text,
                                 std::string_view public_key_text) {
  // The key is used as given: 64 digits followed by a newline are 65 characters and fail the
  // length test.
  auto key = parse_manifest_public_key(public_key_text);
  if (!key) return std::move(key).take_error();
  auto signature = decode_base64(trim_unicode(signature_text));
  if (!signature) return make_error("Ошибка декодирования подписи (base64): " + signature.error());
  // crypto_sign_verify_detached takes no signature length and reads crypto_sign_BYTES bytes, so a
  // shorter buffer would be read past its end.
  if (signature->size() != crypto_sign_BYTES) {
    return make_error(
        fmt::format("Некорректная подпись: длина подписи {} байт, ожидалось {}", signature->size(), crypto_sign_BYTES));
  }
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return make_error(signature_invalid_error());
  }
  return {};
}

Result<SignatureCheck> manifest_signature_requirement(std::string_view public_key_text, DocumentOrigin origin) {
  std::string_view key = trim_unicode(public_key_text);
  if (origin == DocumentOrigin::LocalFolder) return key.empty() ? SignatureCheck::Unsigned : SignatureCheck::Verify;
  if (key.empty()) {
    if (origin == DocumentOrigin::Https) return SignatureCheck::Unsigned;
    return make_error(
        "Ключ подписи манифеста не задан: манифест с источника обновлений по незащищённому http без проверки "
        "подписи не принимается");
  }
  // Parsed only to refuse a bad key early; the bytes are dropped, and verification parses the text
  // again.
  auto parsed = parse_manifest_public_key(key);
  if (!parsed) return make_error("Ключ подписи манифеста не задан или некорректен: " + parsed.error());
  return SignatureCheck::Verify;
}

std::string unsigned_local_manifest_warning() {
  return "Ключ подписи манифеста не задан: локальный манифест читается без проверки подписи";
}

std::string unsigned_https_manifest_warning() {
  return "Ключ подписи манифеста не задан: манифест принят без проверки подписи, его подлинность подтверждает "
         "только сертификат сервера (https)";
}

}  // namespace launcher
