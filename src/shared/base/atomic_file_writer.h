// Writing files so that a reader or a crash sees the old content or the new,
// never a mix: the bytes go to a temporary file created exclusively beside
// the target (O_EXCL | O_NOFOLLOW | O_CLOEXEC, so no link planted at its
// name is followed), are flushed to disk, the file is renamed over the
// target and the directory is flushed.
//
// `WriteFileAtomically` is the whole sequence; `TemporaryFile` and the
// free functions are its steps, for callers that add their own policy on top
// (keep the old owner, stage several files and rename them together).
// Failures throw IoError with a sentence naming the path; a temporary file
// that was not committed is removed.
//
// Stateless free functions, any thread; a TemporaryFile belongs to one
// thread at a time.
#ifndef VARNEL_SHARED_BASE_ATOMIC_FILE_WRITER_H_
#define VARNEL_SHARED_BASE_ATOMIC_FILE_WRITER_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace Varnel::Shared::Base {

// How the permission bits of a new file are chosen.
enum class FileModePolicy {
  kExact,      // exactly the given bits, whatever the umask
  kUmaskApplies,  // the given bits less the process umask, as open(2) does
};

// A file created exclusively at a given path and removed again on
// destruction unless it was committed or kept. Move-only.
class TemporaryFile {
 public:
  // Creates `path`, which must not exist. Throws IoError.
  static TemporaryFile Create(const std::filesystem::path& path, unsigned mode,
                              FileModePolicy policy = FileModePolicy::kExact);
  // Creates a uniquely named hidden file ".<name>.tmp-<random>" in the
  // directory of `target`.
  static TemporaryFile CreateBeside(const std::filesystem::path& target, unsigned mode,
                                    FileModePolicy policy = FileModePolicy::kExact);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& Path() const noexcept { return path_; }
  // The open descriptor (for fchown, futimens and the like) until Finish.
  int Descriptor() const noexcept { return fd_; }

  void Write(std::string_view bytes);
  void Write(std::span<const std::uint8_t> bytes);
  // Flushes the content to disk and closes the descriptor.
  void Finish();
  // Finishes when still open, renames the file over `target` and flushes
  // the target's directory (a directory that cannot be flushed does not
  // fail a replacement that has happened).
  void CommitTo(const std::filesystem::path& target);
  // Leaves the file where it is: the caller owns it from now on.
  void Keep() noexcept;

 private:
  TemporaryFile(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  void Reset() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

// Writes `bytes` to `path` through a temporary file beside it. The
// directory must exist.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                         FileModePolicy policy = FileModePolicy::kExact);
void WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode,
                         FileModePolicy policy = FileModePolicy::kExact);

// Renames `from` over `to` (same file system); the directory is not flushed.
void RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries to disk. A file system that cannot flush a
// directory (EINVAL, EROFS) is not an error.
void SyncDirectory(const std::filesystem::path& directory);

// The directory that holds `path` ("." for a bare name).
std::filesystem::path DirectoryOf(const std::filesystem::path& path);

}  // namespace Varnel::Shared::Base

#endif  // VARNEL_SHARED_BASE_ATOMIC_FILE_WRITER_H_
