/*
 * Checks Ed25519 verification of manifests and release pointers, and the rule that decides when a
 * signature is needed. Signer makes keys and signatures with libsodium from the seeds of the
 * published vectors, and the helpers turn them into the hex and Base64 texts that
 * verify_manifest_signature takes. The first test shows that Signer reproduces the vectors, and
 * the later ones use it to sign messages of their own. From there they vary one input at a time:
 * the key, the signature text, the signed bytes and the origin of the document.
 */
#include "shared/manifest_signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "shared/release_pointer.hpp"

namespace launcher {
namespace {

using ::testing::StartsWith;

// Two digits make one byte, so the buffer is half the text's length. A failed conversion is
// reported by EXPECT, because ASSERT cannot be used in a function that returns a value.
std::string from_hex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                           &len, nullptr),
            0);
  out.resize(len);
  return out;
}

std::string to_base64(std::string_view bytes) {
  // This length includes the terminating NUL that sodium_bin2base64 writes, which is why one
  // character is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A key pair made from a fixed seed. Ed25519 signatures are deterministic, so the same seed and
// message give the same signature on every run.
struct Signer {
  explicit Signer(std::string_view seed_hex) {
    // sodium_init returns 1 when the library is already initialised, as it is from the second
    // Signer on, so not only 0 is a success.
    EXPECT_GE(sodium_init(), 0);
    std::string seed = from_hex(seed_hex);
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  }
  std::string public_hex() const {
    // 32 bytes give 64 digits, and sodium_bin2hex adds a NUL.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    return hex;
  }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    // Built with an explicit length, because the raw signature may contain zero bytes.
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium keeps the seed followed by the public key here, 64 bytes in all, so this is longer
  // than the 32-byte `secret` of the vectors.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// RFC 8032, section 7.1, tests 1 to 3.
struct RfcVector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
// The messages are hex too: an empty one, the single byte 72, and the two bytes af 82.
constexpr RfcVector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ManifestSignature, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    // The vectors are self-consistent with the library's signer.
    Signer signer(v.secret);
    ASSERT_EQ(signer.public_hex(), v.public_key);
    const std::string message = from_hex(v.message);
    const std::string signature = from_hex(v.signature);
    ASSERT_EQ(signer.sign(message), signature);

    const std::string b64 = to_base64(signature);
    // 64 bytes are 21 groups of three and one byte over: 21 * 4 + 4 = 88 characters, the last two
    // being padding.
    ASSERT_EQ(b64.size(), 88u);
    EXPECT_TRUE(verify_manifest_signature(message, b64, v.public_key).ok()) << v.public_key;
    EXPECT_TRUE(verify_manifest_signature(message, b64, upper(v.public_key)).ok());
    // Whitespace around the signature text is accepted. Inside it, it is refused, as a later test
    // shows.
    EXPECT_TRUE(verify_manifest_signature(message, "  " + b64 + "\r\n", v.public_key).ok());

    auto changed = verify_manifest_signature(message + "x", b64, v.public_key);
    ASSERT_FALSE(changed.ok());
    // The wording is fixed here; the later mismatches are compared with signature_invalid_error().
    EXPECT_EQ(changed.error(), "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены.");
  }
  // A signature made by another key.
  auto other = verify_manifest_signature("", to_base64(from_hex(kRfc8032[0].signature)), kRfc8032[1].public_key);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), signature_invalid_error());
}

TEST(ManifestSignature, KeyChecksInOrder) {
  const std::string good = kRfc8032[0].public_key;
  const std::string sig = to_base64(from_hex(kRfc8032[0].signature));
  std::string y2(64, '0');
  // The key is little-endian, so the text 0200...00 has 2 in its lowest byte.
  y2[1] = '2';  // y = 2 encodes no point of the curve
  // Long enough in bytes to pass the length check, so it has to be refused as hex.
  std::string non_ascii;
  for (int i = 0; i < 32; ++i) non_ascii += "\xC3\xA9";  // 64 bytes, 32 characters
  struct Case {
    std::string key;
    std::string error;
    // True where only the start of the message is fixed and the reason after it is left open.
    bool prefix;
  } cases[] = {
      {good.substr(1), "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено 63 символов", false},
      {good + "0", "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено 65 символов", false},
      {"", "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено 0 символов", false},
      {"g" + good.substr(1), "Некорректный hex в публичном ключе", false},
      {good.substr(0, 63) + " ", "Некорректный hex в публичном ключе", false},
      {non_ascii, "Некорректный hex в публичном ключе", false},
      {y2, "Некорректный публичный ключ: ", true},
      {std::string(64, '0'), "Некорректный публичный ключ: ", true},  // small order, never verifies
  };
  for (const auto& c : cases) {
    // The signature is the valid one for the empty message under `good`, so the changed key is the
    // only cause of failure.
    auto status = verify_manifest_signature("", sig, c.key);
    ASSERT_FALSE(status.ok()) << c.key;
    if (c.prefix) {
      EXPECT_THAT(status.error(), StartsWith(c.error)) << c.key;
    } else {
      EXPECT_EQ(status.error(), c.error) << c.key;
    }
  }
  // The key is checked before the signature is even decoded.
  auto both_bad = verify_manifest_signature("", "***", good.substr(2));
  ASSERT_FALSE(both_bad.ok());
  EXPECT_THAT(both_bad.error(), StartsWith("Публичный ключ должен быть"));
}

TEST(ManifestSignature, SignatureTextIsStrictPaddedBase64) {
  Signer signer(kRfc8032[0].secret);
  const std::string key = kRfc8032[0].public_key;
  // A message whose signature's Base64 holds both '+' and '/', so the URL-safe form differs.
  std::string message, b64;
  // The signatures are deterministic, so the search stops at the same message on each run. The
  // assertion after the loop covers the case that none of the 1000 fits.
  for (int i = 0; i < 1000; ++i) {
    message = "manifest " + std::to_string(i);
    b64 = to_base64(signer.sign(message));
    if (b64.find('+') != std::string::npos && b64.find('/') != std::string::npos) break;
  }
  ASSERT_TRUE(b64.find('+') != std::string::npos && b64.find('/') != std::string::npos);
  ASSERT_EQ(b64.substr(86), "==");
  ASSERT_TRUE(verify_manifest_signature(message, b64, key).ok());

  std::string url_safe = b64;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The cut after 40 characters falls between groups of four, so the line break is the only thing
  // wrong with the text.
  std::string broken_line = b64.substr(0, 40) + "\n" + b64.substr(40);
  std::string bad_bits = b64;
  bad_bits[85] = 'B';  // 64 bytes leave 4 unused bits in the last symbol: 'A', 'Q', 'g' or 'w' only
  const std::string kB64 = "Ошибка декодирования подписи (base64): ";
  const std::string kLength = "Некорректная подпись: ";
  // The prefix tells texts that do not decode from those that decode to the wrong number of bytes.
  // Spaces alone decode to nothing and so fail on length. 65 bytes also encode to 88 characters,
  // with one pad instead of two, so the length of the text would not reveal them.
  struct Case {
    std::string name, text, prefix;
  } cases[] = {
      {"no padding", b64.substr(0, 86), kB64},
      {"one pad", b64.substr(0, 87), kB64},
      {"three pads", b64 + "=", kB64},
      {"line break inside", broken_line, kB64},
      {"space inside", b64.substr(0, 40) + " " + b64.substr(40), kB64},
      {"url-safe alphabet", url_safe, kB64},
      {"text after padding", b64 + "AAAA", kB64},
      {"unused bits set", bad_bits, kB64},
      {"empty", "", kLength},
      {"only spaces", " \n ", kLength},
      {"63 bytes", to_base64(signer.sign(message).substr(0, 63)), kLength},
      {"65 bytes", to_base64(signer.sign(message) + "x"), kLength},
  };
  for (const auto& c : cases) {
    auto status = verify_manifest_signature(message, c.text, key);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_THAT(status.error(), StartsWith(c.prefix)) << c.name << ": " << status.error();
    EXPECT_GT(status.error().size(), c.prefix.size()) << c.name << ": the reason is shown";
  }
  auto length = verify_manifest_signature(message, to_base64(signer.sign(message).substr(0, 63)), key);
  EXPECT_EQ(length.error(), "Некорректная подпись: длина подписи 63 байт, ожидалось 64");
}

TEST(ManifestSignature, SignedBytesAreExact) {
  Signer signer(kRfc8032[2].secret);
  const std::string key = kRfc8032[2].public_key;
  // Written with line breaks on purpose, so that the changes below can touch whitespace alone.
  const std::string doc = "{\n  \"version\": \"1\",\n  \"base_url\": \"\",\n  \"files\": []\n}";
  const std::string sig = to_base64(signer.sign(doc));
  EXPECT_TRUE(verify_manifest_signature(doc, sig, key).ok());
  std::string crlf;
  for (char c : doc) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // CRLF line ends, a byte order mark, compact JSON with the same content and an added line feed
  // must all fail: the signature covers the bytes and not the parsed value.
  for (const std::string& changed :
       {crlf, "\xEF\xBB\xBF" + doc, std::string(R"({"version":"1","base_url":"","files":[]})"), doc + "\n"}) {
    auto status = verify_manifest_signature(changed, sig, key);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), signature_invalid_error());
  }
}

TEST(ManifestSignature, PointerMessage) {
  Signer signer(kRfc8032[1].secret);
  const std::string key = kRfc8032[1].public_key;
  ReleasePointer p{2, " 1.4 ", "ABCDEF ", "game/manifests/1.4.json", ""};
  // The signed message is the second and third members joined by one line feed, with their spaces
  // and letter case kept and nothing after them. The number and the path are not part of it.
  p.sig = to_base64(signer.sign(" 1.4 \nABCDEF "));
  EXPECT_TRUE(verify_manifest_signature(pointer_signed_message(p), p.sig, key).ok());

  // Each text is a near miss of that message: a line feed at the end, trimmed values, no line feed
  // between them, and CRLF. The signature is made over the wrong text, while
  // pointer_signed_message builds the right one from the unchanged members.
  for (const std::string& wrong : {std::string(" 1.4 \nABCDEF \n"), std::string("1.4\nABCDEF"),
                                   std::string(" 1.4 ABCDEF "), std::string(" 1.4 \r\nABCDEF ")}) {
    ReleasePointer q = p;
    q.sig = to_base64(signer.sign(wrong));
    auto status = verify_manifest_signature(pointer_signed_message(q), q.sig, key);
    ASSERT_FALSE(status.ok()) << wrong;
    EXPECT_EQ(status.error(), signature_invalid_error());
  }
}

// An empty key turns the check off for a local folder and over https; plain http fails closed.
TEST(ManifestSignature, EmptyKeyIsRefusedOnlyOverPlainHttp) {
  const std::string good = kRfc8032[0].public_key;
  using O = DocumentOrigin;
  // Whitespace around the key does not count, so " \t " behaves like an empty key. A malformed key
  // is refused at once over https and plain http, but for a local folder "zz" still gives Verify.
  // Where `ok` is false, `check` is not looked at.
  struct Case {
    std::string key;
    DocumentOrigin origin;
    bool ok;
    SignatureCheck check;
    std::string error_prefix;
  } cases[] = {
      {good, O::PlainHttp, true, SignatureCheck::Verify, ""},
      {"  " + good + "\n", O::Https, true, SignatureCheck::Verify, ""},
      {"", O::PlainHttp, false, SignatureCheck::Verify, "Ключ подписи манифеста не задан: "},
      {" \t ", O::PlainHttp, false, SignatureCheck::Verify, "Ключ подписи манифеста не задан: "},
      {"", O::Https, true, SignatureCheck::Unsigned, ""},
      {" \t ", O::Https, true, SignatureCheck::Unsigned, ""},
      {good.substr(1), O::Https, false, SignatureCheck::Verify,
       "Ключ подписи манифеста не задан или некорректен: Публичный ключ должен быть"},
      {std::string(64, '0'), O::PlainHttp, false, SignatureCheck::Verify,
       "Ключ подписи манифеста не задан или некорректен: Некорректный публичный ключ"},
      {"", O::LocalFolder, true, SignatureCheck::Unsigned, ""},
      {"  ", O::LocalFolder, true, SignatureCheck::Unsigned, ""},
      {good, O::LocalFolder, true, SignatureCheck::Verify, ""},
      {"zz", O::LocalFolder, true, SignatureCheck::Verify, ""},  // refused later by the verification itself
  };
  for (const auto& c : cases) {
    auto r = manifest_signature_requirement(c.key, c.origin);
    // The origin is printed as a number, since several cases share the same key and differ only in
    // where the document comes from.
    ASSERT_EQ(r.ok(), c.ok) << c.key << " origin=" << static_cast<int>(c.origin);
    if (r.ok()) {
      EXPECT_EQ(*r, c.check) << c.key;
    } else {
      EXPECT_THAT(r.error(), StartsWith(c.error_prefix)) << c.key;
    }
  }
  // Only the common start of the two warnings is fixed, and the rest of each text is free to
  // differ.
  EXPECT_THAT(unsigned_local_manifest_warning(), StartsWith("Ключ подписи манифеста не задан"));
  EXPECT_THAT(unsigned_https_manifest_warning(), StartsWith("Ключ подписи манифеста не задан"));
}

}  // namespace
}  // namespace launcher
