/*
 * Opens a skin zip held in memory and reads its entries. OpenFromMemory points minizip at the held
 * bytes through the Memory callbacks, then walks the central directory once and records each
 * entry's position under its lowercased name. Read jumps to a recorded position and inflates the
 * entry. It holds mutex_ because every read shares the archive's one unzFile cursor.
 * SetSkinArchive and GetSkinArchive keep the process's current archive behind their own mutex.
 */
#include "ui/skin_archive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ui {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::mutex g_skin_mutex;
std::shared_ptr<SkinArchive> g_skin;

}  // namespace

// minizip reads through these callbacks: a cursor over the held bytes.
struct SkinArchive::Memory {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t cursor = 0;

  static voidpf Open(voidpf opaque, const void*, int) { return opaque; }
  static uLong Read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* m = static_cast<Memory*>(stream);
    // Reading at or past the end returns 0 bytes and does not go past size.
    const std::uint64_t left = m->size - std::min(m->cursor, m->size);
    const uLong n = static_cast<uLong>(std::min<std::uint64_t>(left, size));
    if (n > 0) std::memcpy(buf, m->data + m->cursor, n);
    m->cursor += n;
    return n;
  }
  static uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->cursor; }
  static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* m = static_cast<Memory*>(stream);
    std::uint64_t base = 0;
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
      case ZLIB_FILEFUNC_SEEK_CUR: base = m->cursor; break;
      case ZLIB_FILEFUNC_SEEK_END: base = m->size; break;
      default: return -1;
    }
    // A seek beyond the end fails and leaves the cursor where it was.
    if (base + offset > m->size) return -1;
    m->cursor = base + offset;
    return 0;
  }
  static int Close(voidpf, voidpf) { return 0; }
  static int Error(voidpf, voidpf) { return 0; }
};

std::shared_ptr<SkinArchive> SkinArchive::OpenFromMemory(std::string name, std::vector<std::uint8_t> zip_bytes,
                                                         std::string* error) {
  std::shared_ptr<SkinArchive> archive(new SkinArchive());
  archive->name_ = std::move(name);
  archive->bytes_ = std::move(zip_bytes);
  archive->memory_ = std::make_unique<Memory>();
  // memory_ points into bytes_, so bytes_ must not be resized while the archive lives.
  archive->memory_->data = archive->bytes_.data();
  archive->memory_->size = archive->bytes_.size();
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &Memory::Open;
  functions.zread_file = &Memory::Read;
  functions.zwrite_file = &Memory::Write;
  functions.ztell64_file = &Memory::Tell;
  functions.zseek64_file = &Memory::Seek;
  functions.zclose_file = &Memory::Close;
  functions.zerror_file = &Memory::Error;
  functions.opaque = archive->memory_.get();
  // The Open callback ignores this name and returns the Memory as the stream.
  archive->unz_ = unzOpen2_64(archive->name_.c_str(), &functions);
  if (archive->unz_ == nullptr) {
    if (error) *error = "not a zip archive";
    return nullptr;
  }
  int rc = unzGoToFirstFile(archive->unz_);
  while (rc == UNZ_OK) {
    char entry_name[1024];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(archive->unz_, &info, entry_name, sizeof entry_name, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      // This leaves rc at UNZ_OK, so the check below reports a damaged directory.
      break;
    }
    unz64_file_pos pos{};
    unzGetFilePos64(archive->unz_, &pos);
    // Names that differ only in case share one key, and the later entry wins.
    archive->entries_[Lower(entry_name)] = Position{entry_name, pos.pos_in_zip_directory, pos.num_of_file};
    rc = unzGoToNextFile(archive->unz_);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    if (error) *error = "damaged zip directory";
    return nullptr;
  }
  return archive;
}

SkinArchive::~SkinArchive() {
  if (unz_ != nullptr) unzClose(unz_);
}

bool SkinArchive::Contains(std::string_view entry) const { return entries_.count(Lower(entry)) != 0; }

std::vector<std::string> SkinArchive::EntryNames() const {
  std::vector<std::string> names;
  for (const auto& [key, pos] : entries_) names.push_back(pos.stored_name);
  return names;
}

std::optional<std::string> SkinArchive::Read(std::string_view entry) const {
  // The lookup needs no lock; entries_ is only written while the archive is being opened.
  auto it = entries_.find(Lower(entry));
  if (it == entries_.end()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  unz64_file_pos pos{it->second.pos_in_zip_directory, it->second.num_of_file};
  if (unzGoToFilePos64(unz_, &pos) != UNZ_OK) return std::nullopt;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(unz_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
  if (unzOpenCurrentFile(unz_) != UNZ_OK) return std::nullopt;
  std::string out;
  out.resize(static_cast<size_t>(info.uncompressed_size));
  size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    // Reads go in chunks of at most 1 MiB, because the read call takes an unsigned count.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(out.size() - done, 1u << 20));
    const int n = unzReadCurrentFile(unz_, out.data() + done, chunk);
    // An entry that ends before its recorded size counts as a failed read.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // CRC mismatches show up at close.
  if (unzCloseCurrentFile(unz_) != UNZ_OK) ok = false;
  if (!ok) return std::nullopt;
  return out;
}

void SetSkinArchive(std::shared_ptr<SkinArchive> archive) {
  std::lock_guard<std::mutex> lock(g_skin_mutex);
  g_skin = std::move(archive);
}

std::shared_ptr<SkinArchive> GetSkinArchive() {
  std::lock_guard<std::mutex> lock(g_skin_mutex);
  // The returned pointer keeps the archive alive even after SetSkinArchive replaces it.
  return g_skin;
}

}  // namespace ui
