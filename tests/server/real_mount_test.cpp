// Cards mounted for real: small file-system images mounted under the user's mount folder,
// listed by GET /api/volumes and ejected by POST /api/eject through the built-in host.
// Needs root (mount) and the file-system tools; skips with its reason where they are missing.
// Every mount made here is taken down again, lazily, however the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/desktop_host.hpp"
#include "platform/process.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_name ? pw->pw_name : "root";
}

bool mounted(const std::string& point) {
  std::string info = test::read_file("/proc/self/mountinfo");
  // Mount points with spaces are escaped there; these have none.
  return info.find(" " + point + " ") != std::string::npos;
}

// Polls until the mount appears or goes (FUSE programs mount in the background).
bool wait_mounted(const std::string& point, bool want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (mounted(point) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

platform::ProcessResult run(std::vector<std::string> argv) {
  return platform::run_process(
      {.argv = std::move(argv), .output = platform::OutputMode::merged, .timeout = 60s});
}

// A file-system image mounted at /media/<user>/<label>. The destructor unmounts it lazily
// (whatever still uses it), removes the mount folder and, with the temporary folder, the image.
class MountedImage {
 public:
  explicit MountedImage(std::string label)
      : label_(std::move(label)), point_("/media/" + user_name() + "/" + label_) {}
  ~MountedImage() {
    if (mounted(point_)) run({"umount", "-l", point_});
    std::error_code ec;
    fs::remove(point_, ec);
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  // Makes the image with the given file-system maker and mounts it with the given command
  // (the image and the mount folder appended). The reason when it cannot; empty when mounted.
  std::string make_and_mount(std::vector<std::string> mkfs, std::vector<std::string> mount) {
    if (::geteuid() != 0) return "mounting needs root";
    for (const auto& tool : {mkfs.at(0), mount.at(0)}) {
      if (!platform::find_program(tool)) return tool + " is not installed";
    }
    const fs::path image = dir_ / "card.img";
    {
      int fd = ::open(image.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd < 0 || ::ftruncate(fd, 64 << 20) != 0) return "cannot make the image";
      ::close(fd);
    }
    mkfs.push_back(image.string());
    if (auto r = run(mkfs); r.status != 0) return mkfs.at(0) + " failed: " + r.out;
    fs::create_directories(point_);
    mount.push_back(image.string());
    mount.push_back(point_);
    if (auto r = run(mount); r.status != 0) return mount.at(0) + " failed: " + r.out;
    if (!wait_mounted(point_, true)) return "the mount did not appear";
    return {};
  }

  const std::string& label() const { return label_; }
  const std::string& point() const { return point_; }

 private:
  test::TempDir dir_;
  std::string label_;
  std::string point_;
};

std::string unique_label(const char* prefix) { return prefix + std::to_string(::getpid()); }

// The volume record listed for the mount point, or null.
json::value listed(const test::TestServer& server, const std::string& point) {
  auto r = server.get("/api/volumes");
  EXPECT_EQ(r.status, 200u) << r.body;
  json::value answer = r.json();
  for (const auto& v : answer.at("volumes").as_array()) {
    EXPECT_NE(v.at("path"), json::value("/"));
    if (v.at("path") == json::value(point)) return v;
  }
  return nullptr;
}

void expect_real_space(const json::value& v, const std::string& point) {
  struct statvfs st;
  ASSERT_EQ(::statvfs(point.c_str(), &st), 0);
  EXPECT_EQ(v.at("total"), json::value(std::uint64_t{st.f_frsize} * st.f_blocks));
  EXPECT_EQ(v.at("free"), json::value(std::uint64_t{st.f_frsize} * st.f_bavail));
}

// A folder holding only the named tools of the system, or fakes of the test's own.
class ToolShelf {
 public:
  void link(const std::string& name) {
    if (auto real = platform::find_program(name)) fs::create_symlink(*real, bin_ / name);
  }
  const test::TempDir& bin() const { return bin_; }
  fs::path operator/(const std::string& name) const { return bin_ / name; }

 private:
  test::TempDir bin_;
};

TEST(RealMount, Ext4CardIsListedThenEjected) {
  MountedImage card(unique_label("TESS"));
  std::string why =
      card.make_and_mount({"mkfs.ext4", "-q", "-F", "-L", card.label()}, {"mount", "-o", "loop"});
  if (!why.empty()) GTEST_SKIP() << why;
  test::TestServer server;

  json::value v = listed(server, card.point());
  ASSERT_FALSE(v.is_null()) << "not listed";
  EXPECT_EQ(v.at("name"), json::value(card.label()));
  EXPECT_EQ(v.at("fs"), json::value("ext4"));
  EXPECT_EQ(v.at("warn_fs"), json::value(true));
  EXPECT_EQ(v.at("is_psp_card"), json::value(false));
  expect_real_space(v, card.point());
  EXPECT_GT(v.at("total").to_number<std::uint64_t>(), 50u << 20);
  fs::create_directory(card.point() + "/PSP");
  EXPECT_EQ(listed(server, card.point()).at("is_psp_card"), json::value(true));

  // With udisksctl (a stand-in): the card's device is unmounted, then its drive powered off.
  std::string device;
  for (const auto& line : {test::read_file("/proc/self/mountinfo")}) {
    std::size_t at = line.find(" " + card.point() + " ");
    std::size_t dash = line.find(" - ", at);
    std::size_t source = line.find(' ', dash + 3) + 1;
    device = line.substr(source, line.find(' ', source) - source);
  }
  ASSERT_TRUE(device.starts_with("/dev/loop")) << device;
  {
    ToolShelf shelf;
    test::write_script(shelf / "udisksctl",
                       "printf '%s\\n' \"$*\" >> '" + (shelf / "runs").string() + "'\n");
    test::ScopedEnv path("PATH", shelf.bin().path().string());
    auto r = server.post("/api/eject", {{"card", card.point()}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(test::read_file(shelf / "runs"),
              "unmount -b " + device + "\npower-off -b " + device + "\n");
    EXPECT_TRUE(mounted(card.point()));  // the stand-in unmounts nothing
  }

  // Without it, umount: refused while a file on the card is open, done once it is closed.
  ToolShelf shelf;
  shelf.link("umount");
  test::ScopedEnv path("PATH", shelf.bin().path().string());
  {
    std::string busy_file = card.point() + "/busy";
    int fd = ::open(busy_file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    auto r = server.post("/api/eject", {{"card", card.point()}});
    ::close(fd);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.json().at("ok"), json::value(false));
    std::string message(r.json().at("message").as_string());
    EXPECT_NE(message.find("busy"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("close any window or program using the card, then try again"))
        << message;
    EXPECT_TRUE(mounted(card.point()));
  }
  auto r = server.post("/api/eject", {{"card", card.point()}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok": true, "message": "Ejected \u2014 safe to remove."})");
  EXPECT_FALSE(mounted(card.point()));
  EXPECT_TRUE(listed(server, card.point()).is_null());
}

TEST(RealMount, Fat32ThroughFuseIsNamedByItsRealFileSystem) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  MountedImage card(unique_label("TF"));
  std::string why =
      card.make_and_mount({"mkfs.vfat", "-F", "32", "-n", card.label()}, {"fusefat", "-o", "rw+"});
  if (!why.empty()) GTEST_SKIP() << why;
  test::TestServer server;

  json::value v = listed(server, card.point());
  ASSERT_FALSE(v.is_null()) << "not listed";
  EXPECT_EQ(v.at("name"), json::value(card.label()));
  EXPECT_EQ(v.at("fs"), json::value("FAT32"));
  EXPECT_EQ(v.at("warn_fs"), json::value(false));
  expect_real_space(v, card.point());

  ToolShelf shelf;
  shelf.link("umount");
  test::ScopedEnv path("PATH", shelf.bin().path().string());
  auto r = server.post("/api/eject", {{"card", card.point()}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(wait_mounted(card.point(), false));
  EXPECT_TRUE(listed(server, card.point()).is_null());
}

}  // namespace
}  // namespace tess::server
