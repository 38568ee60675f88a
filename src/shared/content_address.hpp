#pragma once
// Names of content-addressed objects: a blob is stored as its hash with ".zst" appended, in a
// folder named by the hash's first two characters ("ab/abcd….zst"), on the data stores and in
// the chunk cache alike.
#include <string>
#include <string_view>

namespace launcher {

// The two-character folder of a hash: its first two bytes when the hash has at least two bytes
// and they end on a character boundary, otherwise "00".
std::string content_folder(std::string_view hash);

// "{folder}/{hash}.zst".
std::string content_object_name(std::string_view hash);

// The base with every trailing '/' removed, '/', and the object name.
std::string content_object_url(std::string_view base, std::string_view hash);

}  // namespace launcher
