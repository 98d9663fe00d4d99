// The installed program: `cmake --install` into a temporary prefix, the program started
// from there, the same program without its web client, the desktop entry, and the Debian
// package unpacked and run.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/process.hpp"
#include "server/cli.hpp"
#include "support/program.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::ProcessResult run(std::vector<std::string> argv) {
  return platform::run_process(
      {.argv = std::move(argv), .output = platform::OutputMode::merged, .timeout = 600s});
}

// Starts `exe --no-browser` with a temporary home, fetches "/" and /api/config, and stops it
// with Ctrl+C. Answers the page that "/" served.
std::string serve_once(const fs::path& exe) {
  test::TempDir home;
  test::Program p(exe, {"--no-browser", "--port", std::to_string(test::free_ports(4))},
                  {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
  EXPECT_TRUE(p.wait_for("to stop.\n\n")) << p.output();
  std::string page;
  if (unsigned short port = p.banner_port(); port != 0) {
    test::HttpClient client(port);
    test::HttpResponse root = client.get("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.header("content-type"), "text/html");
    page = root.body;
    test::HttpResponse config = client.get("/api/config");
    EXPECT_EQ(config.status, 200);
    EXPECT_TRUE(config.json().at("config").is_object()) << config.body;
  }
  p.interrupt();
  int status = p.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output();
  return page;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ProcessResult r = run({TESS_CMAKE_COMMAND, "--install", test::build_dir().string(),
                                     "--prefix", prefix_.path().string()});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  test::TempDir prefix_;
};

TEST_F(Installed, LaysOutTheProgramItsWebClientTheMenuEntryAndTheIcon) {
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "bin/tessarine"));
  for (const fs::path& file : fs::recursive_directory_iterator(TESS_SOURCE_DIR "/web")) {
    if (!fs::is_regular_file(file)) continue;
    fs::path rel = fs::relative(file, TESS_SOURCE_DIR "/web");
    EXPECT_EQ(test::read_file(prefix_ / "share/tessarine/web" / rel), test::read_file(file)) << rel;
  }
#ifndef __APPLE__
  EXPECT_EQ(test::read_file(prefix_ / "share/icons/hicolor/scalable/apps/tessarine.svg"),
            test::read_file(TESS_SOURCE_DIR "/web/icon.svg"));
  std::string entry = test::read_file(prefix_ / "share/applications/tessarine.desktop");
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Tessarine\n",
                           "\nExec=tessarine\n", "\nIcon=tessarine\n", "\nCategories=Utility;\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
#endif
}

TEST_F(Installed, ServesFromThePrefixAndFailsWithoutAWebFolder) {
  const fs::path exe = prefix_ / "bin/tessarine";
  EXPECT_EQ(serve_once(exe), test::read_file(TESS_SOURCE_DIR "/web/index.html"));

  // A web folder beside the executable comes first.
  test::write_file(prefix_ / "bin/web/index.html", "<h1>beside</h1>");
  EXPECT_EQ(serve_once(exe), "<h1>beside</h1>");

  fs::remove_all(prefix_ / "bin/web");
  fs::remove_all(prefix_ / "share/tessarine/web");
  test::TempDir home;
  test::Program p(exe, {"--no-browser"}, {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
  int status = p.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << p.output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(p.output(),
            "tessarine: " + missing_web_dir_message(fs::canonical(prefix_ / "bin")) + "\n");
  EXPECT_NE(p.output().find((fs::canonical(prefix_ / "bin") / "web").string()), std::string::npos);
  EXPECT_NE(p.output().find((fs::canonical(prefix_.path()) / "share/tessarine/web").string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".tessarine"));
}

// Debian's validator, on the entry as it is in the source tree and as installed.
TEST_F(Installed, DesktopEntryPassesTheValidator) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS has no desktop entries";
#endif
  if (!platform::find_program("desktop-file-validate")) {
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian: desktop-file-utils)";
  }
  for (const fs::path& entry : {fs::path(TESS_SOURCE_DIR "/packaging/tessarine.desktop"),
                                prefix_ / "share/applications/tessarine.desktop"}) {
    platform::ProcessResult r = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(r.status, 0) << entry << "\n" << r.out;
    EXPECT_EQ(r.out, "") << entry;  // no warnings or hints either
  }
}

// The package that cpack builds in the build folder, unpacked with dpkg-deb and run from
// there.
TEST(DebianPackage, UnpacksAndRuns) {
  if (!platform::find_program("dpkg-deb") || !platform::find_program("dpkg")) {
    GTEST_SKIP() << "dpkg-deb is not installed: Debian packages are not built here";
  }
  platform::ProcessResult arch = run({"dpkg", "--print-architecture"});
  ASSERT_EQ(arch.status, 0) << arch.out;
  std::string name =
      std::string("tessarine_") + VERSION + "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb";
  const fs::path deb = test::build_dir() / name;
  if (!fs::exists(deb)) {
    GTEST_SKIP() << "no package built: " << deb << " (cpack in the build folder makes it)";
  }
  test::TempDir root;
  platform::ProcessResult x = run({"dpkg-deb", "-x", deb.string(), root.path().string()});
  ASSERT_EQ(x.status, 0) << x.out;
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/applications/tessarine.desktop"));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor/scalable/apps/tessarine.svg"));
  const fs::path exe = root / "usr/bin/tessarine";
  platform::ProcessResult v = run({exe.string(), "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("tessarine ") + VERSION + "\n");
  EXPECT_EQ(serve_once(exe), test::read_file(TESS_SOURCE_DIR "/web/index.html"));

  platform::ProcessResult info =
      run({"dpkg-deb", "--field", deb.string(), "Package", "Version", "Depends"});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Package: tessarine\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(std::string("Version: ") + VERSION + "\n"), std::string::npos)
      << info.out;
  // The shared libraries it links are declared. (The property-list reader serves the macOS
  // host only, so a Linux build does not link it.)
  for (const char* lib : {"libboost-json", "libboost-url", "libpcre2-8", "libssl", "zlib1g"}) {
    EXPECT_NE(info.out.find(lib), std::string::npos) << lib << "\n" << info.out;
  }
}

}  // namespace
}  // namespace tess::server
