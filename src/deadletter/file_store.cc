#include "deadletter/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "log/logger.h"

namespace ferrolt::deadletter {
namespace {

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path,
                      std::error_code(err, std::system_category()).message());
}

// Keeps ASCII letters, digits, ".", "_" and "-"; every other character, a
// multi-byte one or an undecodable byte, becomes one "_". No "/" survives,
// so the name is always one entry of the directory.
std::string sanitize(std::string_view run_id) {
  std::string out;
  out.reserve(run_id.size());
  for (size_t pos = 0; pos < run_id.size();) {
    const base::Rune r = base::DecodeRune(run_id, pos);
    const char32_t c = r.value;
    const bool keep = r.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    pos += r.size;
  }
  return out;
}

base::Status Fsync(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return base::OkStatus();
}

// A new name (a created file, a renamed one, a new directory) survives a
// crash only once the directory that holds it is synced.
base::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  auto s = Fsync(fd, dir);
  ::close(fd);
  return s;
}

base::Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != std::filesystem::path(dir)) {
    if (auto s = MkdirAll(parent.string()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::OkStatus();
    }
    return PathError("mkdir", dir, err);
  }
  return SyncDir(parent.empty() ? std::string(".") : parent.string());
}

base::Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

base::Status Truncate(int fd, off_t size, std::string_view path) {
  if (::ftruncate(fd, size) != 0) return PathError("truncate", path, errno);
  return base::OkStatus();
}

base::Status CloseFile(int fd, std::string_view path) {
  // A failed close still releases the descriptor on Linux, so it is never retried.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return base::OkStatus();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Opens the run's file for appending and reading (reading to look at its
// tail), creating it when missing. created reports whether this call made
// the name.
base::Result<int> OpenForAppend(const std::string& path, bool& created) {
  created = false;
  while (true) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
      if (fd < 0) return PathError("open", path, errno);
      return fd;
    }
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return PathError("open", path, errno);
  }
}

base::Status ReadAt(int fd, std::string& out, off_t offset, std::string_view path) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return PathError("read", path, EIO);  // the file shrank under us
    done += static_cast<size_t>(n);
  }
  return base::OkStatus();
}

// Where the last line of a file of this size starts: just past its last
// line feed, or 0.
base::Result<off_t> LastLineStart(int fd, off_t size, std::string_view path) {
  constexpr off_t kChunk = 64 * 1024;
  std::string buf;
  for (off_t end = size; end > 0;) {
    const off_t start = std::max<off_t>(0, end - kChunk);
    buf.resize(static_cast<size_t>(end - start));
    if (auto s = ReadAt(fd, buf, start, path); !s) return s.error();
    const size_t lf = buf.rfind('\n');
    if (lf != std::string::npos) return start + static_cast<off_t>(lf) + 1;
    end = start;
  }
  return 0;
}

// Makes the file end at a line boundary before an append, and returns its
// new size. A process killed in the middle of an append leaves a last line
// without its line feed; appending to it would glue the next entry onto
// it and leave one line that never parses. A tail that reads as a whole
// entry (only its line feed was lost) is kept and separator is set to the
// line feed that ends it. Anything else is a partial entry that no reader
// can use: it is cut off, and the cut is logged.
base::Result<off_t> EndAtLineBoundary(int fd, const std::string& path, std::string& separator) {
  separator.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return st.st_size;
  std::string last(1, '\0');
  if (auto s = ReadAt(fd, last, st.st_size - 1, path); !s) return s.error();
  if (last[0] == '\n') return st.st_size;

  auto start = LastLineStart(fd, st.st_size, path);
  if (!start) return start.error();
  std::string tail(static_cast<size_t>(st.st_size - *start), '\0');
  if (auto s = ReadAt(fd, tail, *start, path); !s) return s.error();
  if (Blank(tail) || ParseJSONLine(tail)) {
    separator.push_back('\n');
    return st.st_size;
  }
  if (auto s = Truncate(fd, *start, path); !s) return s.error();
  log::Warn("dropped a torn dead-letter line",
            {{"path", path}, {"offset", static_cast<int64_t>(*start)}, {"bytes", tail.size()}});
  return *start;
}

// Calls keep for every entry of the file in order until it returns false.
// A damaged line ends the reading with its error; missing tells the caller
// that the open failed because the file does not exist.
base::Status ReadEntries(const std::string& path, const std::function<bool(Entry)>& keep,
                         bool& missing) {
  missing = false;
  File f(std::fopen(path.c_str(), "re"));
  if (!f) {
    missing = errno == ENOENT;
    return PathError("open", path, errno);
  }
  char* buf = nullptr;
  size_t cap = 0;
  base::Status status;
  for (int line_no = 1;; ++line_no) {
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, f.get());
    if (n < 0) {
      if (std::ferror(f.get())) status = PathError("read", path, errno);
      break;
    }
    const std::string_view line(buf, static_cast<size_t>(n));
    if (Blank(line)) continue;
    auto entry = ParseJSONLine(line);
    if (!entry) {
      status = base::Errorf("{} line {}: {}", path, line_no, entry.error());
      break;
    }
    if (!keep(std::move(*entry))) break;
  }
  std::free(buf);
  return status;
}

// Holds the directory's writer lock: an exclusive flock on its ".lock"
// file, shared by every process that writes the directory, so that a
// rewrite (read, write a copy, rename it over) and an append never
// interleave. The lock goes with the descriptor.
class dirLock {
 public:
  static base::Result<dirLock> Take(const std::string& dir) {
    const std::string path = (std::filesystem::path(dir) / ".lock").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return PathError("open", path, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("lock", path, err);
    }
    return dirLock(fd);
  }
  dirLock(dirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  dirLock& operator=(dirLock&&) = delete;
  dirLock(const dirLock&) = delete;
  ~dirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit dirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

FileStore::FileStore(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {
  const base::Time now = clock_.Now();
  nextID_ = now.UnixSeconds() * 1'000'000'000 + now.Nanosecond();
}

base::Status FileStore::Init(const base::Context& /*ctx*/) {
  if (auto s = MkdirAll(dir_); !s) return base::Errorf("mkdir dlq: {}", s.error());
  return base::OkStatus();
}
base::Status FileStore::Close(const base::Context& /*ctx*/) { return base::OkStatus(); }

std::string FileStore::pathFor(std::string_view run_id) const {
  return (std::filesystem::path(dir_) / (sanitize(run_id) + ".jsonl")).string();
}

base::Status FileStore::Record(const base::Context& /*ctx*/, Entry& entry) {
  std::lock_guard lk(mu_);
  if (entry.ID.empty()) entry.ID = std::to_string(++nextID_);
  if (entry.FailedAt.IsZero()) entry.FailedAt = clock_.Now();

  const std::string path = pathFor(entry.RunID);
  if (auto s = MkdirAll(dir_); !s) return base::Errorf("open dlq file: {}", s.error());
  auto locked = dirLock::Take(dir_);
  if (!locked) return base::Errorf("open dlq file: {}", locked.error());
  bool created = false;
  const auto opened = OpenForAppend(path, created);
  if (!opened) return base::Errorf("open dlq file: {}", opened.error());
  const int fd = *opened;
  if (created) {
    // Synced before anything is written, so that a failed first append
    // cannot leave a name whose directory entry the next Record (which
    // finds the file in place) would never sync.
    if (auto s = SyncDir(dir_); !s) {
      ::unlink(path.c_str());
      ::close(fd);
      return base::Errorf("sync dlq file: {}", s.error());
    }
  }

  std::string line;
  const auto end = EndAtLineBoundary(fd, path, line);
  if (!end) {
    ::close(fd);
    return base::Errorf("open dlq file: {}", end.error());
  }
  AppendJSONLine(line, entry);
  if (auto s = WriteAll(fd, line, path); !s) {
    // Cut off the part that was written, so the file keeps ending at a
    // line boundary; should even that fail, the next Record cuts it.
    base::IgnoreError(Truncate(fd, *end, path), "the write error is the one to report");
    ::close(fd);
    return base::Errorf("encode dlq entry: {}", s.error());
  }
  if (auto s = Fsync(fd, path); !s) {
    ::close(fd);
    return base::Errorf("sync dlq file: {}", s.error());
  }
  if (auto s = CloseFile(fd, path); !s) return base::Errorf("close dlq file: {}", s.error());
  return base::OkStatus();
}

base::Status FileStore::List(const base::Context& /*ctx*/, std::string_view run_id, int limit,
                             std::vector<Entry>& entries) {
  std::lock_guard lk(mu_);
  entries.clear();
  bool missing = false;
  auto s = ReadEntries(
      pathFor(run_id),
      [&](Entry e) {
        // Other run ids can share a file name once sanitised.
        if (!e.RunID.empty() && e.RunID != run_id) return true;
        entries.push_back(std::move(e));
        return limit <= 0 || entries.size() < static_cast<size_t>(limit);
      },
      missing);
  if (missing) return base::OkStatus();
  return s;
}

base::Result<int64_t> FileStore::Count(const base::Context& ctx, std::string_view run_id) {
  std::vector<Entry> entries;
  if (auto s = List(ctx, run_id, 0, entries); !s) return s.error();
  return std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.Resolved; });
}

Location FileStore::Where(std::string_view run_id) const {
  Location out{pathFor(run_id), false};
  struct stat st {};
  out.Exists = ::stat(out.Path.c_str(), &st) == 0;
  return out;
}

base::Status FileStore::MarkResolved(const base::Context& ctx, std::string_view id) {
  return Amend(ctx, id, [](Entry& e) {
    if (e.Resolved) return false;
    e.Resolved = true;
    return true;
  });
}

base::Status FileStore::Amend(const base::Context& /*ctx*/, std::string_view id,
                              const std::function<bool(Entry&)>& amend) {
  std::lock_guard lk(mu_);
  struct stat dir_st {};
  // Nothing was ever recorded here: nothing to amend, and nothing to create.
  if (::stat(dir_.c_str(), &dir_st) != 0 && errno == ENOENT) return base::OkStatus();
  auto locked = dirLock::Take(dir_);
  if (!locked) return locked.error();
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // Like lstat: a link is not followed to decide whether it is a directory.
    if (it->is_directory() && !it->is_symlink()) continue;
    std::string name = it->path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot) == ".jsonl") names.push_back(std::move(name));
  }
  if (ec) return PathError("read dir", dir_, ec.value());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto s = amendIn((std::filesystem::path(dir_) / name).string(), id, amend); !s) return s;
  }
  return base::OkStatus();
}

base::Status FileStore::amendIn(const std::string& path, std::string_view id,
                                const std::function<bool(Entry&)>& amend) {
  std::vector<Entry> entries;
  bool changed = false;
  bool missing = false;
  auto s = ReadEntries(
      path,
      [&](Entry e) {
        if (e.ID == id && amend(e)) changed = true;
        entries.push_back(std::move(e));
        return true;
      },
      missing);
  if (!s) return s;
  if (!changed) return base::OkStatus();

  std::string content;
  for (const Entry& e : entries) AppendJSONLine(content, e);

  // The file read is replaced only by a complete, synced copy.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", tmp, errno);
  s = WriteAll(fd, content, tmp);
  if (s) s = Fsync(fd, tmp);
  if (!s) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return s;
  }
  if (s = CloseFile(fd, tmp); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {} {}: {}", tmp, path,
                        std::error_code(err, std::system_category()).message());
  }
  return SyncDir(dir_);
}

base::Result<std::unique_ptr<FileStore>> NewFile(const config::DeadLetterConfig& cfg,
                                                 base::Clock& clock) {
  std::string path(cfg.Path.empty() ? "dlq" : cfg.Path);
  return std::make_unique<FileStore>(std::move(path), clock);
}

}  // namespace ferrolt::deadletter
