/*
 * Turns TOML text into launcher records. A bundle document goes straight through the record
 * reader. A preview document is split by key first: the two image paths are read here, and the
 * remaining members are gathered into a second object that is read as a bundle, so both kinds of
 * document go through the same bundle field table.
 */
#include "user/config/launcher_bundle.hpp"

#include "shared/embedded_files.hpp"

namespace launcher {

const std::string_view& BUILTIN_BUNDLE_TEXT = embedded::builtin_bundle_toml;

Result<LauncherBundle> parse_launcher_bundle(std::string_view text) {
  return record::read_toml<LauncherBundle>(text);
}

Result<LauncherPreviewFile> parse_preview_file(std::string_view text) {
  auto doc = record::parse_toml_document(text);
  if (!doc) return std::move(doc).take_error();

  LauncherPreviewFile out;
  record::Context ctx{record::Dialect::Toml, {}};
  record::Value rest;
  rest.kind = record::Value::Kind::Object;
  rest.pos = doc->pos;
  for (auto& [key, value] : doc->members) {
    std::string* own = key == "background_image_path" ? &out.background_image_path
                       : key == "launcher_logo_path"  ? &out.launcher_logo_path
                                                      : nullptr;
    if (own == nullptr) {
      rest.members.emplace_back(key, std::move(value));
      continue;
    }
    // The path is replaced for each key, not extended, so the second image path is not read under
    // the first one's key.
    ctx.path = {key};
    if (auto err = record::read_value(value, *own, ctx)) {
      return make_error(record::format_read_error(*err, record::Dialect::Toml, text));
    }
  }
  auto bundle = record::read_from_value<LauncherBundle>(rest, record::Dialect::Toml, text);
  if (!bundle) return std::move(bundle).take_error();
  out.bundle = std::move(bundle).value();
  return out;
}

}  // namespace launcher
