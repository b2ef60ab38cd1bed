// qvmail_refgen FILE: writes the reference of both controls (docs/reference.md) from the tables.
#include <cstdio>
#include <string>

#include "shell/reference.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvmail_refgen FILE\n");
    return 2;
  }
  const std::string text = qvmail::ReferenceMarkdown();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
