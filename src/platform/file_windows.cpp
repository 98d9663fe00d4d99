// File on Windows: a HANDLE from CreateFileW, and what the other Windows units of this folder
// share about handles, paths and time stamps (win32.hpp).
#include <windows.h>
// windows.h first: winioctl.h needs its types.
#include <winioctl.h>

#include <algorithm>
#include <limits>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace tess::platform {

namespace win32 {

// A relative path is first made absolute against the current folder. If that fails, the path is
// used as given. The result goes through windows_long_path as UTF-8 and is then widened for the W
// calls.
std::wstring wide_path(const std::filesystem::path& path) {
  std::filesystem::path abs = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
  }
  return widen(windows_long_path(utf8_of(abs)));
}

UniqueHandle open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition,
                         DWORD flags, std::error_code& ec) {
  ec.clear();
  // CreateFileW reads a wide C string, which would end at an embedded NUL, so such a path is
  // reported as not found without any call.
  if (path_has_nul(path)) {
    ec = error_of(ERROR_FILE_NOT_FOUND);
    return {};
  }
  // All three sharing modes are always given, so other openers may read, write, rename or remove
  // the file while this handle is open.
  UniqueHandle h(CreateFileW(wide_path(path).c_str(), access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, flags, nullptr));
  if (!h) ec = last_error();
  return h;
}

namespace {

// 100-nanosecond steps from 1601-01-01 to 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE = 116444736000000000LL;

}  // namespace

FileTime from_filetime(const FILETIME& ft) {
  // Joins the two 32-bit halves into 100-nanosecond ticks since 1601, then shifts them to ticks
  // since 1970.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      EPOCH_DIFFERENCE;
  std::int64_t seconds = ticks / 10'000'000;
  std::int64_t rest = ticks % 10'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder, which borrows
  // a second. For example, ticks = -5 gives seconds 0 and rest -5, which becomes seconds -1, rest
  // 9999995 and 999999500 nanoseconds.
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

FILETIME to_filetime(const FileTime& t) {
  // The reverse conversion. Nanoseconds below 100 are dropped: 1 second and 250 nanoseconds give
  // 10000002 ticks before the epoch difference is added. The result is then split into its low and
  // high DWORDs.
  const auto ticks =
      static_cast<std::uint64_t>(t.seconds * 10'000'000 + t.nanoseconds / 100 + EPOCH_DIFFERENCE);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FileStatus status_of(HANDLE h, std::error_code& ec) {
  ec.clear();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    ec = last_error();
    return {};
  }
  FileStatus s;
  const DWORD attrs = info.dwFileAttributes;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // Symbolic links and mount points are both reported as symlink. They are checked before
  // FILE_ATTRIBUTE_DIRECTORY because a link to a folder carries that attribute too. Other reparse
  // tags fall through to folder or regular.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
      GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    s.kind = FileKind::symlink;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    s.kind = FileKind::folder;
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    s.kind = FileKind::other;
  } else {
    s.kind = FileKind::regular;
  }
  // Only regular files report a size; every other kind keeps 0.
  if (s.kind == FileKind::regular) {
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  s.device = info.dwVolumeSerialNumber;
  s.accessed = from_filetime(info.ftLastAccessTime);
  s.modified = from_filetime(info.ftLastWriteTime);
  // Windows has no mode bits, so some are made up: 0755 for folders, 0444 for read-only files and
  // 0644 otherwise.
  s.permissions = s.kind == FileKind::folder               ? 0755
                  : (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444
                                                           : 0644;
  s.flags = 0;
  return s;
}

}  // namespace win32

using win32::last_error;

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Windows' calls move at most this many bytes at once (a DWORD), kept a multiple of
// IO_ALIGNMENT.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

// read_write, and any value outside the three, asks for both kinds of access.
DWORD access_of(Access access) {
  switch (access) {
    case Access::read:
      return GENERIC_READ;
    case Access::write:
      return GENERIC_WRITE;
    case Access::read_write:
      break;
  }
  return GENERIC_READ | GENERIC_WRITE;
}

// The file position, or ~0 when it cannot be read.
std::uint64_t position_of(HANDLE h) {
  // Moving 0 bytes from the current position reads the position without changing it. The ~0
  // failure value is what fall_back_to_cache checks for.
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(pos.QuadPart);
}

// Splits the 64-bit offset into OVERLAPPED's low and high halves; ReadFile and WriteFile then
// transfer at that offset.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Reads up to `size` bytes at `offset`, or at the file position when there is none; 0 at the
// end of the file.
bool read_some(HANDLE h, void* buffer, std::size_t size, const std::uint64_t* offset, DWORD& got) {
  got = 0;
  OVERLAPPED o = offset ? at_offset(*offset) : OVERLAPPED{};
  // Caps each call so the DWORD length cannot be truncated. A 3 GiB request reads at most 1 GiB
  // per call, and the caller's loop asks for the rest.
  const auto n = static_cast<DWORD>(std::min(size, MAX_TRANSFER));
  // With no OVERLAPPED the read starts at the file position and moves it on.
  if (ReadFile(h, buffer, n, &got, offset ? &o : nullptr)) return true;
  // A positioned read at or past the end reports the end as an error.
  if (GetLastError() == ERROR_HANDLE_EOF) {
    got = 0;
    return true;
  }
  return false;
}

bool write_some(HANDLE h, const void* data, std::size_t size, const std::uint64_t* offset,
                DWORD& put) {
  put = 0;
  OVERLAPPED o = offset ? at_offset(*offset) : OVERLAPPED{};
  // The same cap as read_some. A partial write is left to the caller's loop.
  const auto n = static_cast<DWORD>(std::min(size, MAX_TRANSFER));
  return WriteFile(h, data, n, &put, offset ? &o : nullptr) != 0;
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      direct_(std::exchange(other.direct_, false)) {}

// The self-assignment check keeps the handle from being closed and then kept.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    direct_ = std::exchange(other.direct_, false);
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

File File::open(const std::filesystem::path& path, const OpenOptions& options,
                std::error_code& ec) {
  // exclusive maps to CREATE_NEW, which fails when the name is taken; truncate to CREATE_ALWAYS;
  // never to OPEN_EXISTING.
  const DWORD disposition = options.create == Create::exclusive  ? CREATE_NEW
                            : options.create == Create::truncate ? CREATE_ALWAYS
                                                                 : OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (options.sequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  const DWORD direct_flags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
  bool direct = options.caching == Caching::direct;
  win32::UniqueHandle h = win32::open_handle(path, access_of(options.access), disposition,
                                             flags | (direct ? direct_flags : 0), ec);
  // Only ERROR_INVALID_PARAMETER on a direct open triggers a second, cached open. Its result,
  // success or error, replaces `ec`.
  if (!h && direct && ec.value() == ERROR_INVALID_PARAMETER) {
    // A file system that refuses to go past the cache opens the file cached.
    direct = false;
    h = win32::open_handle(path, access_of(options.access), disposition, flags, ec);
  }
  if (!h) {
    // Windows refuses to open a folder as a file with "access denied"; say what it is.
    if (ec.value() == ERROR_ACCESS_DENIED && !path_has_nul(path)) {
      const DWORD attrs = GetFileAttributesW(win32::wide_path(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        ec = std::make_error_code(std::errc::is_a_directory);
      }
    }
    return {};
  }
  File f;
  f.path_ = path;
  // Unlike on POSIX, direct_ comes from whether the open with the direct flags succeeded, not from
  // switching it on afterwards.
  f.direct_ = direct;
  // release() leaves the handle to the File, so the UniqueHandle does not close it.
  f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
  return f;
}

bool File::is_open() const { return handle_ != -1; }

bool File::fall_back_to_cache() {
  if (!direct_) return false;
  // A handle keeps the flags it was opened with: a second one without them takes its place,
  // at the same file position.
  HANDLE old = handle_of(handle_);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(old, &info)) return false;
  // The position is saved so that read() and write_all() carry on where they stopped on the new
  // handle.
  const std::uint64_t pos = position_of(old);
  HANDLE fresh = ReOpenFile(old, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  // A handle for reading and writing is tried first, then one for reading only.
  if (fresh == INVALID_HANDLE_VALUE) {
    fresh =
        ReOpenFile(old, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  }
  if (fresh == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(pos);
  // If the position is unknown or cannot be set, the new handle is closed and the old one is kept
  // with direct_ still true. The caller then reports an error.
  if (pos == ~std::uint64_t{0} || !SetFilePointerEx(fresh, to, nullptr, FILE_BEGIN)) {
    CloseHandle(fresh);
    return false;
  }
  // The old handle is closed only once the new one is open and positioned, so every failure above
  // leaves the File as it was.
  CloseHandle(old);
  handle_ = reinterpret_cast<std::intptr_t>(fresh);
  direct_ = false;
  return true;
}

std::size_t File::read(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!read_some(handle_of(handle_), out + done, size - done, nullptr, got)) {
      // A refused unbuffered transfer is retried once on a cached handle, with `done` unchanged.
      // Nothing is dropped from the cache, since drop_cache does nothing on Windows.
      if (GetLastError() == ERROR_INVALID_PARAMETER && fall_back_to_cache()) continue;
      throw_os_error(last_error(), utf8_of(path_));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size,
                          std::error_code& ec) {
  ec.clear();
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  // Stops before offset + done passes the largest LONGLONG offset, and returns what was read, as
  // at the end of the file.
  while (done < size && offset <= max_offset - done) {
    DWORD got = 0;
    // The offset is recomputed on each pass, so a partial read continues right after its last
    // byte.
    const std::uint64_t at = offset + done;
    if (!read_some(handle_of(handle_), out + done, size - done, &at, got)) {
      if (GetLastError() == ERROR_INVALID_PARAMETER && fall_back_to_cache()) continue;
      ec = last_error();
      return done;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::size_t File::write_all(const void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    if (!write_some(handle_of(handle_), in + done, size - done, nullptr, put)) {
      if (GetLastError() == ERROR_INVALID_PARAMETER && fall_back_to_cache()) continue;
      ec = last_error();
      return done;
    }
    // A write that moves nothing yet succeeds is reported as a full medium, not looped on.
    if (put == 0) {
      ec = std::make_error_code(std::errc::no_space_on_device);
      return done;
    }
    done += put;
  }
  return done;
}

void File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    const std::uint64_t at = offset + done;
    if (!write_some(handle_of(handle_), in + done, size - done, &at, put)) {
      // Same retry as write_all. `at` is recomputed from the unchanged `done`, so the same range
      // is written again.
      if (GetLastError() == ERROR_INVALID_PARAMETER && fall_back_to_cache()) continue;
      throw_os_error(last_error(), utf8_of(path_));
    }
    if (put == 0) {
      throw_os_error(std::make_error_code(std::errc::no_space_on_device), utf8_of(path_));
    }
    done += put;
  }
}

FileStatus File::status() const {
  std::error_code ec;
  FileStatus s = win32::status_of(handle_of(handle_), ec);
  if (ec) throw_os_error(ec, utf8_of(path_));
  return s;
}

void File::sync(std::error_code& ec) {
  ec.clear();
  HANDLE h = handle_of(handle_);
  if (FlushFileBuffers(h)) return;
  ec = last_error();
  // Only ERROR_ACCESS_DENIED, the refusal for a handle that cannot write, gets a second try.
  if (ec.value() != ERROR_ACCESS_DENIED) return;
  // FlushFileBuffers needs a handle that may write: a read-only one flushes through one.
  HANDLE writer =
      ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  // If no handle for writing can be opened, `ec` keeps the access-denied error.
  if (writer == INVALID_HANDLE_VALUE) return;
  ec = FlushFileBuffers(writer) ? std::error_code() : last_error();
  CloseHandle(writer);
}

// Nothing to do here; see drop_cache in file.hpp.
void File::drop_cache() {}

void File::start_writeback(std::uint64_t, std::uint64_t) {}

void File::wait_writeback(std::uint64_t, std::uint64_t) {}

void File::release_range(std::uint64_t offset, std::uint64_t length, std::error_code& ec) {
  ec.clear();
  HANDLE h = handle_of(handle_);
  // DeviceIoControl without an OVERLAPPED needs somewhere to store the byte count, even though
  // nothing is returned.
  DWORD returned = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    ec = last_error();
    return;
  }
  // Zeroing a range of a file that is not sparse writes zeros and frees nothing: such a file
  // is made sparse first. A file system without sparse files (FAT) refuses that, and nothing
  // changed.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) {
    FILE_SET_SPARSE_BUFFER sparse{};
    sparse.SetSparse = TRUE;
    if (!DeviceIoControl(h, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned,
                         nullptr)) {
      ec = last_error();
      return;
    }
  }
  FILE_ZERO_DATA_INFORMATION zero{};
  zero.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  // BeyondFinalZero is one past the last byte zeroed: offset 4096 with length 8192 zeros bytes
  // 4096 to 12287 and passes 12288.
  zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
  if (!DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                       nullptr)) {
    ec = last_error();
  }
}

void File::set_times(const FileTime& accessed, const FileTime& modified, std::error_code& ec) {
  const FILETIME a = win32::to_filetime(accessed);
  const FILETIME m = win32::to_filetime(modified);
  // A null creation time leaves it unchanged.
  ec = SetFileTime(handle_of(handle_), nullptr, &a, &m) ? std::error_code() : last_error();
}

void File::set_permissions(std::uint32_t permissions, std::error_code& ec) {
  // Windows keeps one bit of them: a file that nobody may write is read-only.
  ec.clear();
  HANDLE h = handle_of(handle_);
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    ec = last_error();
    return;
  }
  DWORD attrs = info.FileAttributes;
  // Any write bit (owner, group or others) clears the read-only attribute, and none sets it: 0644
  // leaves the file writable, 0444 makes it read-only.
  if (permissions & 0222) {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  // No call is made when the attribute already matches.
  if (attrs == info.FileAttributes) return;
  FILE_BASIC_INFO change{};  // times of 0 stay as they are
  // FileAttributes of 0 means "leave unchanged", so a file whose only attribute was read-only gets
  // FILE_ATTRIBUTE_NORMAL for the read-only bit to actually clear.
  change.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) ec = last_error();
}

// Each file is flushed on its own here.
void File::flush_for_group(std::error_code& ec) { sync(ec); }

// Flushes only this one file, which is enough because each file of the group was already flushed
// in flush_for_group.
void File::sync_file_system(std::error_code& ec) { sync(ec); }

void File::close(std::error_code& ec) {
  ec.clear();
  if (handle_ == -1) return;
  // The handle is set to -1 before CloseHandle, so a failed close still leaves the File closed.
  if (!CloseHandle(handle_of(std::exchange(handle_, -1)))) ec = last_error();
}

// Always none, so the caller copies through a buffer.
std::optional<std::size_t> copy_in_kernel(File&, File&, std::size_t) { return std::nullopt; }

}  // namespace tess::platform
