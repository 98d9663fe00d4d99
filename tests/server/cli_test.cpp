// The command line: the options read, the texts printed, the exit statuses, and --port
// against TESSARINE_PORT, on the real program.

#include "server/cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/program.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;

// Each row gives the arguments and the four fields parse_command_line must return. open_browser
// stays true unless --no-browser appears, and port stays empty unless --port sets it. Surrounding
// white space and a leading '+' are accepted. The 70000 row shows the parser takes a port above
// 65535 as it is.
TEST(ParseCommandLine, ReadsEachOption) {
  struct Case {
    std::vector<std::string> args;
    bool help, version, open_browser;
    std::optional<int> port;
  } cases[] = {
      {{}, false, false, true, std::nullopt},
      {{"--help"}, true, false, true, std::nullopt},
      {{"-h"}, true, false, true, std::nullopt},
      {{"--version"}, false, true, true, std::nullopt},
      {{"--no-browser"}, false, false, false, std::nullopt},
      {{"--port", "9000"}, false, false, true, 9000},
      {{"--port=9000"}, false, false, true, 9000},
      {{"--port", " 9001\n"}, false, false, true, 9001},  // white space as TESSARINE_PORT
      {{"--port", "+12"}, false, false, true, 12},
      {{"--port", "1", "--port", "2"}, false, false, true, 2},  // the last one counts
      {{"--no-browser", "--port", "70000"}, false, false, false, 70000},
  };
  for (const auto& c : cases) {
    // One loop covers all rows, so SCOPED_TRACE puts the row's argument list on any failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine cmd = parse_command_line(c.args);
    EXPECT_EQ(cmd.help, c.help);
    EXPECT_EQ(cmd.version, c.version);
    EXPECT_EQ(cmd.open_browser, c.open_browser);
    EXPECT_EQ(cmd.port, c.port);
  }
}

// Each refused argument list must throw UsageError, and its what() text must match exactly. Hex,
// empty and non-numeric port texts are refused, and so is a bare word, which is not an option.
TEST(ParseCommandLine, RefusesWhatItDoesNotTake) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--help=yes"}, "unknown option '--help=yes'"},
      {{"--no-browser", "-"}, "unknown option '-'"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"--port"}, "--port needs a port number"},
      {{"--port", "abc"}, "--port needs a decimal port number, not 'abc'"},
      {{"--port="}, "--port needs a decimal port number, not ''"},
      {{"--port", "0x10"}, "--port needs a decimal port number, not '0x10'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      parse_command_line(c.args);
      // Reaching this line means nothing was thrown, which fails the row. An exception of any
      // other type would leave the loop and fail the whole test.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// web_dir_candidates gives two places in order: web beside the bin folder, then
// share/tessarine/web under the bin folder's parent. find_web_dir returns the first candidate that
// exists as a folder; each folder is made here by writing its index.html.
TEST(WebDir, BesideTheExecutableFirstThenTheSharedFolder) {
  test::TempDir prefix;
  const fs::path bin = prefix / "bin";
  fs::create_directories(bin);
  EXPECT_EQ(web_dir_candidates(bin),
            (std::vector<fs::path>{bin / "web", prefix / "share/tessarine/web"}));
  // With neither folder present the result is empty. The message must name both candidate paths,
  // so a user can see every place that was searched.
  EXPECT_EQ(find_web_dir(bin), std::nullopt);
  const std::string message = missing_web_dir_message(bin);
  EXPECT_NE(message.find((bin / "web").string()), std::string::npos) << message;
  EXPECT_NE(message.find((prefix / "share/tessarine/web").string()), std::string::npos) << message;

  test::write_file(prefix / "share/tessarine/web/index.html", "shared");
  EXPECT_EQ(find_web_dir(bin), prefix / "share/tessarine/web");
  // Once both folders exist, the one beside the executable wins over the shared one.
  test::write_file(bin / "web/index.html", "beside");
  EXPECT_EQ(find_web_dir(bin), bin / "web");
  // A file of that name is not a folder.
  fs::remove_all(bin / "web");
  // write_file makes bin/web a regular file, so the search has to fall back to the shared folder.
  test::write_file(bin / "web", "");
  EXPECT_EQ(find_web_dir(bin), prefix / "share/tessarine/web");
}

// The program of the build folder, with a temporary home and nothing on PATH but a fake
// browser opener that records the address it is given in "opened" in the home folder.
class ProgramOptions : public ::testing::Test {
 protected:
  // The fake xdg-open appends its first argument and a newline to home_/opened. A missing file
  // therefore means the program opened nothing.
  ProgramOptions() {
    test::write_script(bin_ / "xdg-open",
                       "echo \"$1\" >> \"" + (home_ / "opened").string() + "\"\n");
  }

  // PATH puts the fake opener ahead of the system folders. TESSARINE_PORT is added only when
  // port_setting holds a value, so an empty optional leaves it unset, while "" would set it to
  // empty.
  std::vector<std::string> env(const std::optional<std::string>& port_setting = {}) const {
    std::vector<std::string> e = {"HOME=" + home_.path().string(),
                                  "PATH=" + bin_.path().string() + ":/usr/bin:/bin"};
    if (port_setting) e.push_back("TESSARINE_PORT=" + *port_setting);
    return e;
  }

  test::Program start(const std::vector<std::string>& args,
                      const std::optional<std::string>& port_setting = {}) const {
    // Each call starts a new process of the built binary with exactly this environment. The
    // Program it returns is used to wait for output, read it, and interrupt the process.
    return test::Program(test::build_dir() / "tessarine", args, env(port_setting));
  }

  test::TempDir home_;
  test::TempDir bin_;
};

TEST_F(ProgramOptions, HelpAndVersionPrintAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shows;
  } cases[] = {
      {{"--help"},
       {"Usage: tessarine [--no-browser] [--port N]\n", "--no-browser", "--port N",
        "TESSARINE_PORT", "~/.tessarine"}},
      {{"-h"}, {"Usage: tessarine"}},
      {{"--version"}, {std::string("tessarine ") + VERSION + "\n"}},
      // Asking for help or the version does not start the server.
      {{"--no-browser", "--version"}, {"tessarine "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::Program p = start(c.args);
    int status = p.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const auto& text : c.shows) EXPECT_NE(p.output().find(text), std::string::npos) << text;
    // "Running at" belongs to the server's banner, so its absence shows that no server was
    // started.
    EXPECT_EQ(p.output().find("Running at"), std::string::npos);
  }
  // A separate run checks that the version output is exactly one line. It also checks that nothing
  // was created as .tessarine under the temporary home.
  test::Program version = start({"--version"});
  version.wait_exit();
  EXPECT_EQ(version.output(), std::string("tessarine ") + VERSION + "\n");
  EXPECT_FALSE(fs::exists(home_ / ".tessarine"));
}

// Every bad argument list must exit with status 2 and print a single "tessarine: " line followed
// by the usage text and nothing else.
TEST_F(ProgramOptions, BadOptionGivesOneLineAndTheUsageAndExitsTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--port"}, {"--port", "abc"}, {"extra"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    test::Program p = start(args);
    int status = p.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string& out = p.output();
    // rfind starting at position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(out.rfind("tessarine: ", 0), 0u) << out;
    auto line_end = out.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    // Everything after the first newline must equal usage_text(), which leaves room for exactly
    // one error line.
    EXPECT_EQ(out.substr(line_end + 1), usage_text());
    EXPECT_EQ(out.find("Running at"), std::string::npos);
  }
}

TEST_F(ProgramOptions, PortOptionBeatsTheVariable) {
  // wanted is the first of four ports, and the program may move up to three ports higher. other is
  // drawn again until it lies outside wanted..wanted+3, so a banner port outside that range could
  // only have come from the variable.
  const unsigned short wanted = test::free_ports(4);
  unsigned short other;
  do {
    other = test::free_ports(1);
  } while (other >= wanted && other <= wanted + 3);
  // Even a variable that would stop the program is not read when the option is given.
  for (std::string setting : {std::to_string(other), std::string("abc")}) {
    SCOPED_TRACE(setting);
    test::Program p = start({"--no-browser", "--port", std::to_string(wanted)}, setting);
    // The banner ends with "to stop." and a blank line. Once that is seen, the port is printed and
    // the server can be reached.
    ASSERT_TRUE(p.wait_for("to stop.\n\n")) << p.output();
    // The option's port, or a neighbour if something took it meanwhile: never the
    // variable's.
    unsigned short got = p.banner_port();
    EXPECT_GE(got, wanted);
    EXPECT_LE(got, wanted + 3);
    EXPECT_EQ(test::HttpClient(got).get("/api/config").status, 200);
    // An interrupt must end the program with exit status 0, not with a signal status.
    p.interrupt();
    int status = p.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The browser opens 0.8 seconds after the banner. A second program, started with the
// browser after the first printed its banner, shows when the first would have opened it.
TEST_F(ProgramOptions, NoBrowserServesWithoutOpeningTheBrowser) {
  // TESSARINE_PORT=0 lets the program take any free port, and the test reads the real port from
  // the banner.
  test::Program quiet = start({"--no-browser"}, "0");
  ASSERT_TRUE(quiet.wait_for("to stop.\n\n")) << quiet.output();
  EXPECT_EQ(test::HttpClient(quiet.banner_port()).get("/").status, 200);

  // The second program gets its own home and its own fake opener. What it opens goes to
  // other_home/opened, never to home_/opened.
  test::TempDir other_home, other_bin;
  test::write_script(other_bin / "xdg-open",
                     "echo \"$1\" >> \"" + (other_home / "opened").string() + "\"\n");
  test::Program loud(test::build_dir() / "tessarine", {},
                     {"HOME=" + other_home.path().string(),
                      "PATH=" + other_bin.path().string() + ":/usr/bin:/bin", "TESSARINE_PORT=0"});
  ASSERT_TRUE(loud.wait_for("to stop.\n\n")) << loud.output();
  // eventually retries until the file ends in a newline, meaning the opener wrote a whole line.
  // quiet printed its banner before loud started, so by then quiet would have opened its browser
  // too.
  EXPECT_TRUE(test::eventually([&] {
    std::string opened = test::read_file(other_home / "opened");
    return !opened.empty() && opened.back() == '\n';
  }));
  EXPECT_FALSE(fs::exists(home_ / "opened"));
  quiet.interrupt();
  int status = quiet.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << quiet.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked again after shutdown, so an opening during shutdown would also show.
  EXPECT_FALSE(fs::exists(home_ / "opened"));
}

}  // namespace
}  // namespace tess::server
