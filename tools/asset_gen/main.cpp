// Writes the stored interface tables: every file below the interface folder Brotli-compressed,
// the SHA-256 hashes of script files and of each page's inline scripts, and the perfect-hash
// tables over asset paths and page paths.
//   asset_gen <interface folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpp_literal.hpp"
#include "html_scan.hpp"
#include "perfect_hash.hpp"
#include "shell/assets_tables.hpp"

namespace fs = std::filesystem;
using namespace vl::asset_gen;

namespace {

using vl::tools::cpp_literal;

struct File {
  std::string path;  // "/index.html"
  std::string mime;
  std::string bytes;  // as served
  std::string brotli;
  bool is_page = false;
  bool is_script = false;
  bool has_placeholder = false;
  std::vector<std::string> inline_hashes;
};

std::string extension_of(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string mime_for(const std::string& ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".ico", "image/x-icon"},                {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".webp", "image/webp"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

BrotliEncoderMode mode_for(const std::string& mime) {
  if (mime.rfind("font/", 0) == 0) return BROTLI_MODE_FONT;
  if (mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml") return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

bool compress(const std::string& in, BrotliEncoderMode mode, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// "'sha256-<Base64>'", the policy source for these bytes.
std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64] = {};
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool load(const fs::path& root, std::vector<File>& files) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {  // editor and tool files, never served
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), root).generic_string();
    if (!read_file(it->path(), f.bytes)) {
      std::cerr << "asset_gen: cannot read " << it->path() << "\n";
      return false;
    }
    const std::string ext = extension_of(f.path);
    f.mime = mime_for(ext);
    f.is_page = ext == ".html";
    f.is_script = ext == ".js" || ext == ".mjs";
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "asset_gen: cannot list " << root << ": " << ec.message() << "\n";
    return false;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return true;
}

bool prepare(File& f) {
  if (f.is_page) {
    std::size_t added = 0;
    f.bytes = add_style_nonces(f.bytes, vl::shell::tables::kStyleNoncePlaceholder, added);
    f.has_placeholder = f.bytes.find(vl::shell::tables::kStyleNoncePlaceholder) != std::string::npos ||
                        f.bytes.find(vl::shell::tables::kScriptNoncePlaceholder) != std::string::npos;
    for (std::string_view script : inline_scripts(f.bytes)) f.inline_hashes.push_back(hash_source(script));
  }
  if (!compress(f.bytes, mode_for(f.mime), f.brotli)) {
    std::cerr << "asset_gen: cannot compress " << f.path << "\n";
    return false;
  }
  return true;
}

void emit_bytes(std::ostream& out, const std::string& bytes) {
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << buf << ((i % 16 == 15) ? "\n" : "");
  }
}

void emit_hashes(std::ostream& out, const std::string& name, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  out << "const ScriptHash " << name << "[] = {\n";
  for (const std::string& s : sources) out << "    {ScriptHash::Kind::script, " << cpp_literal(s) << "},\n";
  out << "};\n";
}

void emit_pairs(std::ostream& out, const std::string& name, const PerfectHash& table) {
  if (table.displacements.empty()) return;
  out << "const phf::Displacement " << name << "[] = {\n";
  for (const auto& d : table.displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  out << "};\n";
}

std::string span_of(const std::string& array, bool empty) { return empty ? "{}" : array; }

std::string generate(const std::vector<File>& files, const PerfectHash& assets, const PerfectHash& pages,
                     const std::vector<const File*>& page_files) {
  std::ostringstream out;
  out << "// Generated by tools/asset_gen from the interface folder; do not edit.\n"
         "#include \"shell/assets_tables.hpp\"\n\n"
         "namespace vl::shell::tables {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].path << "\nconst unsigned char kData" << i << "[] = {\n";
    emit_bytes(out, files[i].brotli);
    out << "};\n";
  }
  if (!files.empty()) {
    out << "\nconst Asset kAssetArray[] = {\n";
    for (std::size_t index : assets.order) {
      const File& f = files[index];
      out << "    {" << cpp_literal(f.path) << ", " << cpp_literal(f.mime) << ", kData" << index << ", " << f.brotli.size()
          << "u, " << f.bytes.size() << "u, " << (f.has_placeholder ? "true" : "false") << "},\n";
    }
    out << "};\n";
  }
  emit_pairs(out, "kAssetPairArray", assets);

  std::vector<std::string> global;
  for (const File& f : files)
    if (f.is_script) global.push_back(hash_source(f.bytes));
  emit_hashes(out, "kGlobalArray", global);

  for (std::size_t i = 0; i < page_files.size(); ++i)
    emit_hashes(out, "kPageHashes" + std::to_string(i), page_files[i]->inline_hashes);
  if (!page_files.empty()) {
    out << "const PageHashes kPageArray[] = {\n";
    for (std::size_t index : pages.order) {
      const File& f = *page_files[index];
      out << "    {" << cpp_literal(f.path) << ", "
          << span_of("kPageHashes" + std::to_string(index), f.inline_hashes.empty()) << "},\n";
    }
    out << "};\n";
  }
  emit_pairs(out, "kPagePairArray", pages);

  char key[32];
  out << "\n}  // namespace\n\n";
  out << "const std::span<const Asset> kAssetRows = " << span_of("kAssetArray", files.empty()) << ";\n";
  std::snprintf(key, sizeof key, "0x%016llxULL", static_cast<unsigned long long>(assets.key));
  out << "const std::uint64_t kAssetKey = " << key << ";\n";
  out << "const std::span<const phf::Displacement> kAssetDisplacements = "
      << span_of("kAssetPairArray", assets.displacements.empty()) << ";\n";
  out << "const std::span<const ScriptHash> kGlobalScriptHashes = " << span_of("kGlobalArray", global.empty()) << ";\n";
  out << "const std::span<const PageHashes> kPageRows = " << span_of("kPageArray", page_files.empty()) << ";\n";
  std::snprintf(key, sizeof key, "0x%016llxULL", static_cast<unsigned long long>(pages.key));
  out << "const std::uint64_t kPageKey = " << key << ";\n";
  out << "const std::span<const phf::Displacement> kPageDisplacements = "
      << span_of("kPagePairArray", pages.displacements.empty()) << ";\n";
  out << "\n}  // namespace vl::shell::tables\n";
  return out.str();
}

// Leaves an unchanged output untouched so that nothing downstream rebuilds.
bool write_if_changed(const fs::path& file, const std::string& content) {
  std::string old;
  if (read_file(file, old) && old == content) return true;
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: asset_gen <interface folder> <output .cpp>\n";
    return 2;
  }
  std::vector<File> files;
  if (!load(argv[1], files)) return 1;
  for (File& f : files)
    if (!prepare(f)) return 1;

  std::vector<std::string> paths;
  std::vector<std::string> page_paths;
  std::vector<const File*> page_files;
  for (const File& f : files) {
    paths.push_back(f.path);
    if (f.is_page) {
      page_paths.push_back(f.path);
      page_files.push_back(&f);
    }
  }
  const auto assets = build_perfect_hash(paths);
  const auto pages = build_perfect_hash(page_paths);
  if (!assets || !pages) {
    std::cerr << "asset_gen: no perfect hash for these paths\n";
    return 1;
  }
  if (!write_if_changed(argv[2], generate(files, *assets, *pages, page_files))) {
    std::cerr << "asset_gen: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
