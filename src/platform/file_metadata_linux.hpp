#pragma once
// For the Linux implementations of the platform layer: a file's metadata from its `stat`.
#include <sys/stat.h>

#include "platform/file_metadata.hpp"

namespace launcher::platform {

FileMetadata metadata_from_stat(const struct stat& st);

}  // namespace launcher::platform
