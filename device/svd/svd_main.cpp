// device-svd OUTPUT: writes the device's SVD file (the build runs it).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "device/svd/svd_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: device-svd OUTPUT.svd\n");
    return 2;
  }
  std::ostringstream text;
  device::svd::write(text);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "device-svd: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
