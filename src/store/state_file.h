// The state file's byte form: one minified JSON snapshot {next_id,
// embedder_fingerprint, entries} with every key always written, no trailing
// newline, replaced whole through "<path>.tmp" and a rename so readers see
// the old or the new document only. Used only by the store: persist after
// every change, and the start-up load (store.h) through readWhole and parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/entry.h"

namespace vantrel::statefile {

/// `{"id":...` through `"embedding":`: the part of an entry's object that
/// changes with its metadata. Cached by the store per entry.
void appendEntryHead(std::string& out, const Entry& e);
/// `[...]`: the embedding array. An entry's vector never changes, so the
/// store formats it once. The entry's object is closed by kEntryClose.
void appendEntryTail(std::string& out, const std::vector<float>& embedding);
inline constexpr std::string_view kEntryClose = "}";
/// `{"next_id":N,"embedder_fingerprint":F,"entries":[`.
void appendSnapshotHead(std::string& out, uint64_t next_id, std::optional<uint64_t> fingerprint);
inline constexpr std::string_view kSnapshotTail = "]}";

/// The state file the store last read or wrote, kept open: each entry's
/// vector text is copied from it into the next file rather than formatted
/// again or held in memory. The daemon replaces the file by rename, so once
/// it has written another one nobody can reach the kept one any more; until
/// then unchanged() tells whether someone rewrote it in place.
struct KeptFile {
  int fd = -1;
  uint64_t size = 0;  ///< when kept
  int64_t mtime_ns = 0;

  KeptFile() = default;
  KeptFile(KeptFile&& o) noexcept { swap(o); }
  KeptFile& operator=(KeptFile&& o) noexcept {
    swap(o);
    return *this;
  }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile();
  void swap(KeptFile& o) noexcept;
};
/// Whether a kept file still has the size and modification time it had.
bool unchanged(const KeptFile& f);

/// One piece of a file to write: `text`, or `kept_len` bytes at `kept_at`
/// of the kept file.
struct Piece {
  std::string_view text;
  uint64_t kept_at = 0;
  size_t kept_len = 0;
};

/// Writes the pieces, in order, to `temp_path` and renames it over `path`.
/// The file keeps the old file's permission bits when the path is a regular
/// file of this user's with no other link; a new one, or one replacing
/// anything else (another user's file, a symlink, a hard link), is made 0600
/// (bodies can hold secrets). A leftover temporary file is replaced, never
/// followed or opened as it is, and the temporary file is removed when the
/// rename fails.
/// Pieces from the kept file `from` must come in its order. With `written`,
/// the new file is kept open in it (left closed when that fails).
Status writeAtomic(const std::string& path, const std::string& temp_path, const std::vector<Piece>& pieces,
                   const KeptFile* from, KeptFile* written);
/// The same for pieces all in memory.
Status writeAtomic(const std::string& path, const std::string& temp_path,
                   const std::vector<std::string_view>& pieces);

/// A whole file in memory, read by readWhole.
struct FileBytes {
  char* data = nullptr;
  size_t size = 0;    ///< bytes of the file
  size_t mapped = 0;  ///< bytes of the region holding them
  KeptFile file;      ///< the file they were read from, kept open

  FileBytes() = default;
  FileBytes(FileBytes&& o) noexcept : data(o.data), size(o.size), mapped(o.mapped), file(std::move(o.file)) {
    o.data = nullptr;
    o.mapped = 0;
  }
  FileBytes& operator=(FileBytes&& o) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view view() const { return {data, size}; }
};
/// Reads a whole regular file (no size limit, never blocking on a FIFO). A
/// file is mapped read-only when it can be, so its bytes stay the page
/// cache's rather than this process's own memory. StateFileNotOwned when
/// this process's user does not own it.
Result<FileBytes> readWhole(const std::string& path);

/// One stored entry as read, before the store checks and adopts it.
struct LoadedEntry {
  Entry entry;       ///< every stored field; kind is set only when known
  std::string kind;  ///< the stored kind name, checked by the store
  /// The embedding array's bytes in the parsed text, when they are exactly
  /// what appendEntryTail writes for entry.embedding; empty otherwise. Lets the store keep the file's own text at start-up
  /// instead of formatting five million numbers again.
  std::string_view embedding_text;
};

struct Snapshot {
  uint64_t next_id = 1;
  std::optional<uint64_t> embedder_fingerprint;
  std::vector<LoadedEntry> entries;
};

/// Parses a whole state file; one UTF-8 byte-order mark before it is
/// skipped. Errors: the JSON layer's (SyntaxError, UnexpectedEndOfInput,
/// DuplicateField, NestingTooDeep), UnexpectedToken (not an object),
/// MissingField, TypeMismatch, and Overflow or InvalidCharacter for a bad
/// number.
Result<Snapshot> parse(std::string_view text);

}  // namespace vantrel::statefile
