/*
 * Tests how Windows error codes become the program's errors. It checks which codes throw NotFound
 * and which a plain Error, and how windows_message joins the system's description with the path.
 * It also checks that real failing calls, both CreateFileW and std::filesystem, land on NotFound.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/errors.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {
namespace {

TEST(ErrorsWindows, MissingPathCodesAreNotFound) {
  struct Case {
    DWORD code;
    bool not_found;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, true}, {ERROR_PATH_NOT_FOUND, true},  {ERROR_INVALID_DRIVE, true},
      {ERROR_NOT_READY, true},      {ERROR_BAD_NETPATH, true},     {ERROR_BAD_NET_NAME, true},
      {ERROR_DIRECTORY, true},      {ERROR_ACCESS_DENIED, false},  {ERROR_SHARING_VIOLATION, false},
      {ERROR_DISK_FULL, false},     {ERROR_ALREADY_EXISTS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // NotFound is caught first, so a code that reaches the Error handler is one that did not map
    // to NotFound.
    try {
      throw_windows_error(c.code, "D:\\Games");
    } catch (const NotFound& e) {
      EXPECT_TRUE(c.not_found) << e.what();
    } catch (const Error& e) {
      EXPECT_FALSE(c.not_found) << e.what();
    }
  }
}

TEST(ErrorsWindows, MessageIsTheSystemsDescriptionWithThePath) {
  // The path follows the description after a colon and a space, in single quotes.
  const std::string path_part = ": 'D:\\\xC3\x9C'";
  std::string msg = windows_message(ERROR_ACCESS_DENIED, "D:\\\xC3\x9C");
  // A code the system describes gets its own text, not the numbered fallback.
  EXPECT_EQ(msg.find("Windows error"), std::string::npos) << msg;
  ASSERT_GT(msg.size(), path_part.size() + 1);
  EXPECT_EQ(msg.substr(msg.size() - path_part.size()), path_part) << msg;
  // The description's own full stop and line end are gone.
  EXPECT_NE(msg[msg.size() - path_part.size() - 1], '.') << msg;
  EXPECT_EQ(msg.find_first_of("\r\n"), std::string::npos) << msg;
  // A code that the system has no text for still says which it was.
  EXPECT_EQ(windows_message(0x2FFFFFFF), "Windows error 805306367");
}

TEST(ErrorsWindows, RealFailuresMapToTheirKinds) {
  // The file lies under a folder that does not exist, so opening it fails with a not-found code.
  // GetLastError is read directly after the failed call.
  std::wstring missing = widen("C:\\tessarine-no-such-folder\\\xC3\xBC.iso");
  HANDLE h = CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_THROW(throw_windows_error(GetLastError(), "x"), NotFound);

  // The standard library's file-system errors go through the same mapping.
  try {
    // The same missing path through file_size throws a filesystem_error, whose code must map as
    // Windows' own does.
    static_cast<void>(std::filesystem::file_size(std::filesystem::path(missing)));
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_THROW(rethrow_as_tess(e), NotFound) << e.what();
  }
}

}  // namespace
}  // namespace tess::platform
