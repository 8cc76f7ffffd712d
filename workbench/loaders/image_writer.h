// Writes a loaded image back as a file: the input file with every byte that
// came from it replaced by the database's value (--save-image, save-image).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "loaders/image.h"

namespace wb {

// Copies the file at input_path to output_path, putting back at its file
// offset each segment byte that came from the file, with the value byte_at
// gives for its address (no value keeps the file's byte). The output is
// written as files::OutputFile writes (whole or not at all, regular files
// only) with the input's permissions. Refuses to write over the
// input (also through another name or a link) unless allow_overwrite_input.
// False with *error set on failure.
bool SaveImage(const std::string& input_path, const Image& image,
               const std::function<std::optional<uint8_t>(uint32_t address)>& byte_at,
               const std::string& output_path, std::string* error,
               bool allow_overwrite_input = false);

}  // namespace wb
