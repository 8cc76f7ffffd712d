/*
 * Reads the whole input file into memory, copies it, and overwrites the bytes each segment took
 * from the file with the value byte_at gives where it differs. The copy is then written to the
 * output path with the input's permission bits. The write is refused when the output is the input
 * file itself.
 */
#include "loaders/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "files/output_file.h"

namespace wb {
namespace {

// Sets *error only when a pointer is given, and always returns false so callers can return it
// directly.
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

std::string SystemError() {
  return std::strerror(errno);
}

// Reads 64 KiB at a time until end of file, retrying reads cut short by a signal; any other read
// error gives false with errno left for SystemError.
bool ReadAll(int fd, std::vector<uint8_t>& out) {
  uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.insert(out.end(), buffer, buffer + got);
  }
}

}  // namespace

bool SaveImage(const std::string& input_path, const Image& image,
               const std::function<std::optional<uint8_t>(uint32_t address)>& byte_at,
               const std::string& output_path, std::string* error, bool allow_overwrite_input) {
  const int input = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return Fail(error, "cannot open " + input_path + ": " + SystemError());
  struct stat input_stat {};
  std::vector<uint8_t> original;
  const bool read_ok = fstat(input, &input_stat) == 0 && ReadAll(input, original);
  // Taken before close, which could change errno.
  const std::string read_error = SystemError();
  close(input);
  if (!read_ok) return Fail(error, "cannot read " + input_path + ": " + read_error);

  struct stat output_stat {};
  // Comparing device and inode also catches a hard link or another path to the input; an output
  // that does not exist yet passes.
  if (!allow_overwrite_input && stat(output_path.c_str(), &output_stat) == 0 &&
      output_stat.st_dev == input_stat.st_dev && output_stat.st_ino == input_stat.st_ino) {
    return Fail(error,
                "refusing to overwrite the input file " + input_path + " with " + output_path);
  }

  // Only bytes that differ from the file are put back: when two segments
  // map the same file byte, a change through either of them wins.
  std::vector<uint8_t> data = original;
  for (const ImageSegment& segment : image.segments) {
    // Done as a subtraction so offset plus length cannot overflow; the file may have shrunk since
    // loading.
    if (segment.file_offset > original.size() ||
        segment.bytes.size() > original.size() - segment.file_offset) {
      return Fail(error, input_path + " is shorter than when it was loaded");
    }
    for (size_t i = 0; i < segment.bytes.size(); ++i) {
      // Example: a segment at 0x401000 with file_offset 0x400 maps address 0x401005 (i = 5) to
      // file offset 0x405.
      const std::optional<uint8_t> value = byte_at(segment.start + static_cast<uint32_t>(i));
      const size_t offset = segment.file_offset + i;
      if (value && *value != original[offset]) data[offset] = *value;
    }
  }

  std::string write_error;
  if (!files::WriteOutputFile(
          output_path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
          &write_error, input_stat.st_mode & 0777)) {
    return Fail(error, write_error);
  }
  return true;
}

}  // namespace wb
