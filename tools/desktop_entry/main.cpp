// Writes the program's desktop entry and icon under the given share folder:
//   applications/<desktop file id> and icons/hicolor/<side>x<side>/apps/<desktop name>.png
// Usage: desktop_entry_gen SHARE_DIR PROGRAM
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/app_config.hpp"

namespace {

// A value of the Exec key: the program's path quoted, with what the quoting reserves escaped, and
// then every backslash doubled as a string value asks.
std::string exec_value(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SHARE_DIR PROGRAM\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  using namespace vl::config;
  const fs::path share = argv[1];
  const std::string program = fs::absolute(argv[2]).string();
  const std::string name(kDesktopName);
  const std::string side = std::to_string(kIconSide);

  const fs::path entry = share / "applications" / std::string(kDesktopFileId);
  const fs::path icon = share / "icons" / "hicolor" / (side + "x" + side) / "apps" / (name + ".png");
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  fs::create_directories(icon.parent_path(), ec);

  std::ofstream out(entry, std::ios::trunc);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.5\n"
      << "Name=" << kProductName << "\n"
      << "GenericName=Meeting Recorder\n"
      << "Comment=Records, transcribes and summarises meetings\n"
      << "Exec=" << exec_value(program) << "\n"
      << "Icon=" << name << "\n"
      << "Terminal=false\n"
      << "Categories=AudioVideo;Audio;Recorder;Office;\n"
      << "StartupWMClass=" << name << "\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", entry.c_str());
    return 1;
  }

  const auto pixels = default_window_icon();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                               kIconSide * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, icon.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", icon.c_str(), error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return 1;
  }
  return 0;
}
