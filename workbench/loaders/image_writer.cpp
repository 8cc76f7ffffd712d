#include "loaders/image_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace wb {
namespace {

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

std::string SystemError() {
  return std::strerror(errno);
}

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

bool WriteAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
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
  const std::string read_error = SystemError();
  close(input);
  if (!read_ok) return Fail(error, "cannot read " + input_path + ": " + read_error);

  struct stat output_stat {};
  if (!allow_overwrite_input && stat(output_path.c_str(), &output_stat) == 0 &&
      output_stat.st_dev == input_stat.st_dev && output_stat.st_ino == input_stat.st_ino) {
    return Fail(error,
                "refusing to overwrite the input file " + input_path + " with " + output_path);
  }

  // Only bytes that differ from the file are put back: when two segments
  // map the same file byte, a change through either of them wins.
  std::vector<uint8_t> data = original;
  for (const ImageSegment& segment : image.segments) {
    if (segment.file_offset > original.size() ||
        segment.bytes.size() > original.size() - segment.file_offset) {
      return Fail(error, input_path + " is shorter than when it was loaded");
    }
    for (size_t i = 0; i < segment.bytes.size(); ++i) {
      const std::optional<uint8_t> value = byte_at(segment.start + static_cast<uint32_t>(i));
      const size_t offset = segment.file_offset + i;
      if (value && *value != original[offset]) data[offset] = *value;
    }
  }

  std::filesystem::path target(output_path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A hidden name beside the output, so the rename stays in one file system.
  std::string hidden_name = ".";
  hidden_name += target.filename().string();
  hidden_name += ".XXXXXX";
  std::string temporary = (folder / hidden_name).string();
  const int output = mkstemp(temporary.data());
  if (output < 0) return Fail(error, "cannot write " + output_path + ": " + SystemError());
  bool ok = WriteAll(output, data) && fchmod(output, input_stat.st_mode & 0777) == 0 &&
            fsync(output) == 0;
  std::string write_error = SystemError();
  if (close(output) != 0 && ok) {
    ok = false;
    write_error = SystemError();
  }
  if (ok && rename(temporary.c_str(), output_path.c_str()) != 0) {
    ok = false;
    write_error = SystemError();
  }
  if (!ok) {
    unlink(temporary.c_str());
    return Fail(error, "cannot write " + output_path + ": " + write_error);
  }
  return true;
}

}  // namespace wb
