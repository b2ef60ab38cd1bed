// qvmail_resgen OUT_DIR: writes the user-interface resources of the module from the layout and
// picture tables: OUT_DIR/qvmail_ui.rc (to be included by the module's resource script) and the
// files it names: qvmail_smtp.bmp (bitmap 1), qvmail_pop.bmp (bitmap 2) and qvmail.ico (icon
// group 1).
#include <cstdio>
#include <string>

#include "shell/pictures.h"
#include "shell/resource_text.h"

namespace {

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvmail_resgen OUT_DIR\n");
    return 2;
  }
  using namespace qvmail::ui;
  const std::string dir = argv[1];
  const std::string smtp_bmp = dir + "/qvmail_smtp.bmp";
  const std::string pop_bmp = dir + "/qvmail_pop.bmp";
  const std::string icon = dir + "/qvmail.ico";
  const bool ok = WriteFile(smtp_bmp, EncodeBitmapFile(kQVSMTPPicture)) &&
                  WriteFile(pop_bmp, EncodeBitmapFile(kQVPOPPicture)) &&
                  WriteFile(icon, EncodeIconFile(kModuleIcon)) &&
                  WriteFile(dir + "/qvmail_ui.rc", ResourceScript(smtp_bmp, pop_bmp, icon));
  return ok ? 0 : 1;
}
