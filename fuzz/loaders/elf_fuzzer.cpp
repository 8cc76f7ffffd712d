// Every input is made to start with the ELF magic, so the fuzzer spends its
// time in the ELF loader rather than in the raw one.
#include "check_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  const uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
  for (size_t i = 0; i < 4 && i < file.size(); ++i) file[i] = magic[i];
  fuzz::CheckLoad(file, 0x1000);
  return 0;
}
