// The parts of File that are the same on every host: memory for direct transfers, and the
// throwing forms of the members, over the forms that report errors (file_posix.cpp).
#include "platform/file.hpp"

#include <new>

#include "platform/errors.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

void FreeIoBuffer::operator()(unsigned char* p) const {
  ::operator delete[](p, std::align_val_t(IO_ALIGNMENT));
}

IoBuffer io_buffer(std::size_t size) {
  return IoBuffer(
      static_cast<unsigned char*>(::operator new[](size, std::align_val_t(IO_ALIGNMENT))));
}

File File::open(const std::filesystem::path& path, const OpenOptions& options) {
  std::error_code ec;
  File f = open(path, options, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
  return f;
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  std::error_code ec;
  std::size_t n = read_at(offset, buffer, size, ec);
  if (ec) throw_os_error(ec, utf8_of(path_));
  return n;
}

void File::write_all(const void* data, std::size_t size) {
  std::error_code ec;
  write_all(data, size, ec);
  if (ec) throw_os_error(ec, utf8_of(path_));
}

void File::sync() {
  std::error_code ec;
  sync(ec);
  if (ec) throw_os_error(ec, utf8_of(path_));
}

void File::close() {
  std::error_code ec;
  close(ec);
  if (ec) throw_os_error(ec, utf8_of(path_));
}

}  // namespace tess::platform
