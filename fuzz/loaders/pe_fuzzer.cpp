// Every input is made to start with "MZ", so the fuzzer spends its time in
// the PE loader (inputs without a PE header still load raw and are checked).
#include "check_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  const uint8_t magic[] = {'M', 'Z'};
  for (size_t i = 0; i < 2 && i < file.size(); ++i) file[i] = magic[i];
  fuzz::CheckLoad(file, 0x1000);
  return 0;
}
