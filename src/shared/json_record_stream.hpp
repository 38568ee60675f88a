#pragma once
// Reading typed records straight from the JSON parser's events, without a value tree in between.
//
// The rules and the error texts are those of reading the document's value tree (record_reader.hpp):
// the same kinds, the same duplicate, missing-field and length checks, the same positions. Two things
// make the results equal:
//   - the tree reader meets the problems of a document in document order (members, then the
//     object's missing fields at its end), and so does this reader; the first one is kept and the
//     rest of the document is only parsed;
//   - the tree reader sees a syntax error anywhere before any reading error, so a syntax error (or
//     a nesting deeper than the limit) that comes later still wins over a reading error kept.
// Each record, list element and map entry is written into its place as it is parsed: the memory a
// document needs is that of the records read from it plus one frame per open level.
#include <array>
#include <cstdint>
#include <limits>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shared/record_error.hpp"
#include "shared/record_reader.hpp"
#include "shared/record_value.hpp"
#include "shared/result.hpp"
#include "shared/text_file.hpp"

namespace launcher::record::stream {

// One scalar of the document as the parser gives it.
struct Scalar {
  Value::Kind kind = Value::Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_ = 0;
  double floating = 0;
  const std::string* text = nullptr;  // String: the text; Float: the literal
  SourcePos pos;

  // How the tree reader names this value in a type error.
  std::string describe() const;
};

class Frame;

// Where the frame of a nested container is made: one slot per nesting level, reused for every
// container at that level, so that reading a list of a million records allocates no frames.
class FrameSlot {
 public:
  static constexpr size_t kSize = 160;

  FrameSlot() = default;
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;
  ~FrameSlot() { reset(); }

  template <class F, class... Args>
  void emplace(Args&&... args) {
    static_assert(sizeof(F) <= kSize && alignof(F) <= alignof(std::max_align_t), "frame too large for its slot");
    reset();
    frame_ = new (storage_) F(std::forward<Args>(args)...);
  }
  Frame* get() const { return frame_; }
  inline void reset();

 private:
  alignas(std::max_align_t) unsigned char storage_[kSize];
  Frame* frame_ = nullptr;
};

// Reads one open array or object into its destination. The driver hands it every child value in
// order: a scalar, or the start of a nested container (the frame returns the nested frame that reads
// it, or none to skip it); object members are preceded by their key.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual void key(const std::string& name) { (void)name; }
  virtual ReadStatus scalar(Scalar& value) = 0;
  virtual ReadStatus open(Value::Kind kind, const SourcePos& pos, FrameSlot& child) = 0;
  // The container ends: the checks that need all of it (missing fields, lengths).
  virtual ReadStatus close() = 0;
};

inline void FrameSlot::reset() {
  if (frame_ != nullptr) {
    frame_->~Frame();
    frame_ = nullptr;
  }
}

// Parses the whole document and feeds its root value to `root` (which receives it as its one
// child). The reader's error text, formatted as the tree reader formats it.
Status run_json_stream(std::string_view text, Frame& root);

// The same for a document read from a file piece by piece, so that its text is never held whole:
// true when it was read without any problem. On any problem (of the file, the syntax, the record)
// whatever was written to `root` is to be thrown away; read_json_file then reads the text whole for
// the error.
bool run_json_stream_pieces(FileReader& file, Frame& root);

inline ReadError invalid_type(std::string description, std::string_view expected, const SourcePos& pos) {
  return ReadError{"invalid type: " + description + ", expected " + std::string(expected), pos, {}};
}
inline std::string container_name(Value::Kind kind) { return kind == Value::Kind::Array ? "sequence" : "map"; }

template <class T>
ReadStatus read_scalar(Scalar& s, T& out);
template <class T>
ReadStatus open_value(Value::Kind kind, const SourcePos& pos, T& out, FrameSlot& child);

namespace detail {

template <class U>
ReadStatus read_unsigned(const Scalar& s, U& out, std::string_view type_name) {
  if (s.kind == Value::Kind::Unsigned && s.unsigned_ <= std::numeric_limits<U>::max()) {
    out = static_cast<U>(s.unsigned_);
    return std::nullopt;
  }
  if (s.kind == Value::Kind::Unsigned || s.kind == Value::Kind::Integer) {
    return ReadError{"invalid value: " + s.describe() + ", expected " + std::string(type_name), s.pos, {}};
  }
  return invalid_type(s.describe(), type_name, s.pos);
}

// Runs `fn(field)` for the field at a run-time index.
template <class Tuple, class Fn>
void with_field(const Tuple& fields, size_t index, Fn&& fn) {
  record::detail::for_each_field(fields, [&](auto i, const auto& field) {
    if (i == index) fn(field);
  });
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Traits<T>::fields)>>;
}

inline constexpr size_t kSkip = std::numeric_limits<size_t>::max();

// A record written as an object: members by name, unknown names skipped, a known name given twice
// refused, the first missing required field named when the object ends.
template <class T>
class RecordObjectFrame final : public Frame {
 public:
  RecordObjectFrame(T& out, const SourcePos& pos) : out_(out), pos_(pos) {}

  void key(const std::string& name) override {
    field_ = kSkip;
    duplicate_ = false;
    record::detail::for_each_field(Traits<T>::fields, [&](auto index, const auto& field) {
      if (field_ == kSkip && name == field.name) field_ = index;
    });
    if (field_ != kSkip && seen_[field_]) {
      duplicate_ = true;
      duplicate_name_ = name;
    }
  }
  ReadStatus scalar(Scalar& value) override {
    if (field_ == kSkip) return std::nullopt;
    if (auto refused = take(value.pos)) return refused;
    ReadStatus status;
    with_field(Traits<T>::fields, field_, [&](const auto& field) { status = read_scalar(value, out_.*(field.member)); });
    return status;
  }
  ReadStatus open(Value::Kind kind, const SourcePos& pos, FrameSlot& child) override {
    if (field_ == kSkip) return std::nullopt;
    if (auto refused = take(pos)) return refused;
    ReadStatus status;
    with_field(Traits<T>::fields, field_,
               [&](const auto& field) { status = open_value(kind, pos, out_.*(field.member), child); });
    return status;
  }
  ReadStatus close() override {
    ReadStatus missing;
    record::detail::for_each_field(Traits<T>::fields, [&](auto index, const auto& field) {
      if (!missing && !seen_[index] && field.presence == Presence::Required) {
        missing = ReadError{"missing field `" + std::string(field.name) + "`", pos_, {}};
      }
    });
    return missing;
  }

 private:
  ReadStatus take(const SourcePos& value_pos) {
    if (duplicate_) return ReadError{"duplicate field `" + duplicate_name_ + "`", value_pos, {}};
    seen_[field_] = true;
    return std::nullopt;
  }

  T& out_;
  SourcePos pos_;
  std::array<bool, field_count<T>()> seen_{};
  size_t field_ = kSkip;
  bool duplicate_ = false;
  std::string duplicate_name_;
};

// A record written as an array: element i is field i; checked for its length when it ends.
template <class T>
class RecordArrayFrame final : public Frame {
 public:
  RecordArrayFrame(T& out, const SourcePos& pos) : out_(out), pos_(pos) {}

  ReadStatus scalar(Scalar& value) override {
    const size_t index = count_++;
    if (index >= field_count<T>()) return std::nullopt;
    ReadStatus status;
    with_field(Traits<T>::fields, index, [&](const auto& field) { status = read_scalar(value, out_.*(field.member)); });
    return status;
  }
  ReadStatus open(Value::Kind kind, const SourcePos& pos, FrameSlot& child) override {
    const size_t index = count_++;
    if (index >= field_count<T>()) return std::nullopt;
    ReadStatus status;
    with_field(Traits<T>::fields, index,
               [&](const auto& field) { status = open_value(kind, pos, out_.*(field.member), child); });
    return status;
  }
  ReadStatus close() override {
    ReadStatus status;
    record::detail::for_each_field(Traits<T>::fields, [&](auto index, const auto& field) {
      if (!status && index >= count_ && field.presence != Presence::Defaulted) {
        status = ReadError{
            "invalid length " + std::to_string(count_) + ", expected " + std::string(Traits<T>::length), pos_, {}};
      }
    });
    if (status) return status;
    if (count_ > field_count<T>()) {
      return ReadError{"invalid length " + std::to_string(count_) + ", expected fewer elements in array", pos_, {}};
    }
    return std::nullopt;
  }

 private:
  T& out_;
  SourcePos pos_;
  size_t count_ = 0;
};

// A list: every element appended and read in place. The element a nested frame reads stays where
// it is until that frame has closed, since the list grows only by the next element.
template <class V>
class VectorFrame final : public Frame {
 public:
  explicit VectorFrame(V& out) : out_(out) { out_.clear(); }

  ReadStatus scalar(Scalar& value) override { return read_scalar(value, out_.emplace_back()); }
  ReadStatus open(Value::Kind kind, const SourcePos& pos, FrameSlot& child) override {
    return open_value(kind, pos, out_.emplace_back(), child);
  }
  ReadStatus close() override { return std::nullopt; }

 private:
  V& out_;
};

// A map from member names: a name given again replaces the earlier value with the one read last.
template <class M>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(M& out) : out_(out) { out_.clear(); }

  void key(const std::string& name) override { name_.assign(name); }
  ReadStatus scalar(Scalar& value) override { return read_scalar(value, slot()); }
  ReadStatus open(Value::Kind kind, const SourcePos& pos, FrameSlot& child) override {
    return open_value(kind, pos, slot(), child);
  }
  ReadStatus close() override { return std::nullopt; }

 private:
  typename M::mapped_type& slot() {
    auto [it, inserted] = out_.try_emplace(name_);
    if (!inserted) it->second = typename M::mapped_type{};
    return it->second;
  }

  M& out_;
  std::string name_;
};

// The document itself: one value.
template <class T>
class RootFrame final : public Frame {
 public:
  explicit RootFrame(T& out) : out_(out) {}
  ReadStatus scalar(Scalar& value) override { return read_scalar(value, out_); }
  ReadStatus open(Value::Kind kind, const SourcePos& pos, FrameSlot& child) override {
    return open_value(kind, pos, out_, child);
  }
  ReadStatus close() override { return std::nullopt; }

 private:
  T& out_;
};

}  // namespace detail

template <class T>
ReadStatus read_scalar(Scalar& s, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (s.kind != Value::Kind::String) return invalid_type(s.describe(), "a string", s.pos);
    // A copy is made at the text's own size; the parser's buffer, grown for long texts, stays with it.
    out.assign(*s.text);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, DigestText>) {
    if (s.kind != Value::Kind::String) return invalid_type(s.describe(), "a string", s.pos);
    out.assign(*s.text);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (s.kind != Value::Kind::Boolean) return invalid_type(s.describe(), "a boolean", s.pos);
    out = s.boolean;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return detail::read_unsigned(s, out, "u64");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return detail::read_unsigned(s, out, "u32");
  } else if constexpr (is_optional<T>::value) {
    if (s.kind == Value::Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    return read_scalar(s, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    return invalid_type(s.describe(), "a sequence", s.pos);
  } else if constexpr (is_string_map<T>::value) {
    return invalid_type(s.describe(), "a map", s.pos);
  } else {
    static_assert(Record<T>, "no reader for this type");
    return invalid_type(s.describe(), Traits<T>::name, s.pos);
  }
}

template <class T>
ReadStatus open_value(Value::Kind kind, const SourcePos& pos, T& out, FrameSlot& child) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, DigestText>) {
    return invalid_type(container_name(kind), "a string", pos);
  } else if constexpr (std::is_same_v<T, bool>) {
    return invalid_type(container_name(kind), "a boolean", pos);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return invalid_type(container_name(kind), "u64", pos);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return invalid_type(container_name(kind), "u32", pos);
  } else if constexpr (is_optional<T>::value) {
    return open_value(kind, pos, out.emplace(), child);
  } else if constexpr (is_vector<T>::value) {
    if (kind != Value::Kind::Array) return invalid_type(container_name(kind), "a sequence", pos);
    child.emplace<detail::VectorFrame<T>>(out);
    return std::nullopt;
  } else if constexpr (is_string_map<T>::value) {
    if (kind != Value::Kind::Object) return invalid_type(container_name(kind), "a map", pos);
    child.emplace<detail::MapFrame<T>>(out);
    return std::nullopt;
  } else {
    static_assert(Record<T>, "no reader for this type");
    if (kind == Value::Kind::Object) {
      child.emplace<detail::RecordObjectFrame<T>>(out, pos);
    } else {
      child.emplace<detail::RecordArrayFrame<T>>(out, pos);
    }
    return std::nullopt;
  }
}

}  // namespace launcher::record::stream

namespace launcher::record {

template <class T>
Result<T> read_json_stream(std::string_view text, T initial) {
  stream::detail::RootFrame<T> root(initial);
  if (Status read = stream::run_json_stream(text, root); !read) return std::move(read).take_error();
  return initial;
}

// Reads a whole JSON document from a file as T: the results and error texts of read_json_stream on
// the file's bytes, the file's text not held while the document is read (only when the reading
// fails, to give the error text). The reading starts from what `make_initial()` gives (room made in
// it beforehand is used), and starts again from a new one when the text is read whole. The reader's
// error text when the file cannot be read (no regular file, over `max_bytes`, the system's text).
template <class T, class MakeInitial>
Result<T> read_json_file(const std::filesystem::path& path, uint64_t max_bytes, MakeInitial make_initial) {
  {
    auto file = FileReader::open(path, max_bytes);
    if (!file) return std::move(file).take_error();
    T initial = make_initial();
    stream::detail::RootFrame<T> root(initial);
    if (stream::run_json_stream_pieces(*file, root)) return initial;
  }
  auto text = read_binary_file(path, max_bytes);
  if (!text) return std::move(text).take_error();
  return read_json_stream<T>(*text, make_initial());
}

}  // namespace launcher::record

// The simdjson reader builds on the frames above.
#include "shared/json_record_simd.hpp"
