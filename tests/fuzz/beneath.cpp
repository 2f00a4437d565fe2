// Opening a path a page names beneath a root folder: the input is the path below the root (up to
// 4 KiB; its first byte chooses reading or writing). Whatever it says, a file opened is one that
// lies beneath the root, never one outside it or reached through a link, and never anything but a
// regular file of one name; no FIFO makes the open wait.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "support/beneath.hpp"

namespace {

namespace fsys = std::filesystem;

struct Layout {
  vl::fuzz::ScratchDir scratch{"beneath"};
  fsys::path root = scratch.path() / "root";
  vl::fs::Fd root_fd;
  std::set<std::pair<dev_t, ino_t>> inside;  // the regular files of one name beneath the root

  Layout() {
    const fsys::path outside = scratch.path() / "outside";
    fsys::create_directories(outside / "deep");
    fsys::create_directories(root / "a" / "b");
    std::ofstream(outside / "secret") << "outside";
    std::ofstream(outside / "deep" / "secret") << "outside";
    std::ofstream(root / "file") << "inside";
    std::ofstream(root / "a" / "file") << "inside";
    std::ofstream(root / "a" / "b" / "file") << "inside";
    std::error_code ec;
    fsys::create_symlink(outside, root / "out", ec);
    fsys::create_symlink(outside, root / "a" / "out", ec);
    fsys::create_symlink(outside / "secret", root / "a" / "b" / "secret", ec);
    fsys::create_symlink("../../file", root / "a" / "b" / "up", ec);
    fsys::create_symlink("loop", root / "loop", ec);
    fsys::create_hard_link(outside / "secret", root / "a" / "hard", ec);
    ::mkfifo((root / "fifo").c_str(), 0600);
    ::mkfifo((root / "a" / "fifo").c_str(), 0600);
    // A socket bound in place, never listened on.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string where = (root / "socket").string();
    if (sock >= 0 && where.size() < sizeof address.sun_path) {
      where.copy(address.sun_path, where.size());
      (void)::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    for (const fsys::path& file : {root / "file", root / "a" / "file", root / "a" / "b" / "file"}) {
      struct stat info {};
      if (::stat(file.c_str(), &info) == 0) inside.insert({info.st_dev, info.st_ino});
    }
    auto opened = vl::fs::open_folder(root);
    if (!opened) std::abort();
    root_fd = std::move(*opened);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Layout layout;
  if (size == 0) return 0;
  const bool write = (data[0] & 1) != 0;
  const bool walk = (data[0] & 2) != 0;
  const std::string path(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(size - 1, 4096));
  if (path.find('\0') != std::string::npos) return 0;
  // Writes open existing files only, so that the layout stays as it is.
  auto fd = vl::fs::open_beneath(layout.root_fd.get(), path, {.write = write, .create = false, .by_walk = walk});
  if (!fd) return 0;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) std::abort();
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) std::abort();
  if (!layout.inside.count({info.st_dev, info.st_ino})) std::abort();
  if ((::fcntl(fd->get(), F_GETFL) & O_NONBLOCK) != 0) std::abort();
  return 0;
}
