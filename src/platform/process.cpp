#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#ifdef __APPLE__
#include <libproc.h>
#include <util.h>
#else
#include <pty.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/stop.hpp"

extern char** environ;

namespace tess::platform {

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) throw_os_error(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
#endif
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// The children this process runs, written down in the file `child_record` names (when
// set), so that a later start of the program can end those that outlived it.
std::mutex& children_lock() {
  static std::mutex m;
  return m;
}
std::map<pid_t, std::string>& children() {
  static auto* m = new std::map<pid_t, std::string>;
  return *m;
}
std::optional<std::filesystem::path>& child_record() {
  static auto* p = new std::optional<std::filesystem::path>;
  return *p;
}

// Rewrites the record; the lock is held. A record that cannot be written costs only the
// clean-up after a crash.
void write_child_record() {
  if (!child_record()) return;
  try {
    if (children().empty()) {
      std::error_code ec;
      std::filesystem::remove(*child_record(), ec);
      return;
    }
    std::string text;
    for (const auto& [pid, program] : children()) {
      text += std::to_string(pid) + " " + program + "\n";
    }
    make_dirs(child_record()->parent_path());
    write_file(*child_record(), text);
  } catch (const Error&) {
  }
}

void note_child(pid_t pid, const std::string& program) {
  std::lock_guard lock(children_lock());
  children()[pid] = program;
  write_child_record();
}

void forget_child(pid_t pid) {
  std::lock_guard lock(children_lock());
  if (children().erase(pid)) write_child_record();
}

// Starts `path` with the standard streams given (standard input from /dev/null) in a new
// process group, with default signal handling and no other descriptor. On Linux the child
// is killed when the thread that started it ends, which a crash or kill of this process
// does, and the starting thread always waits for its child.
pid_t spawn_child(const std::string& path, const std::vector<char*>& argv, int out_fd, int err_fd,
                  const std::string& program) {
#ifdef __linux__
  // The failure of exec reaches the parent through a pipe that the exec closes.
  Fd report_r, report_w;
  make_pipe(report_r, report_w);
  const pid_t parent = ::getpid();
  sigset_t all, none, old;
  sigfillset(&all);
  sigemptyset(&none);
  // No handler of this process may run in the child between fork and exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
    ::setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      int err = errno;
      [[maybe_unused]] ssize_t n = ::write(report_w.fd, &err, sizeof err);
      ::_exit(127);
    }
    // The child gets its three standard streams and nothing else (besides the report pipe,
    // closed by the exec): descriptors of other runs would otherwise live on in it.
    const int keep = report_w.fd;
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report_w.fd, &err, sizeof err);
    ::_exit(127);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_os_error(fork_err, program);
  report_w.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report_r.fd, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw_os_error(err, program);
  }
  return pid;
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a time-out kills whatever the child started too; and
  // default signal handling, whatever this process ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child gets its three standard streams and nothing else.
  int flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw_os_error(rc, program);
  return pid;
#endif
}

int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return -1;
}

// A started child that must be waited for: whoever leaves run_process early (a failing
// callback) kills it with its process group and reaps it on the way out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill_group();
    wait();
  }

  void kill_group() { signal_group(SIGKILL); }

  void signal_group(int sig) {
    if (reaped_) return;  // its pid may already belong to someone else
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }

  // Stops the child: SIGTERM to its process group, SIGKILL once `grace` has passed, then
  // reaped.
  void stop(std::chrono::milliseconds grace) {
    signal_group(SIGTERM);
    if (!wait_until(std::chrono::steady_clock::now() + grace)) kill_group();
    wait();
  }

  // Waits for the end of the child; returns its wait status.
  int wait() {
    while (!reaped_) {
      if (::waitpid(pid_, &wstatus_, 0) >= 0 || errno != EINTR) reaped_ = true;
    }
    forget_child(pid_);
    return wstatus_;
  }

  // Waits until the child ends or `deadline` passes; false when it still runs then.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::chrono::milliseconds pause(1);
    while (!reaped_) {
      pid_t got = ::waitpid(pid_, &wstatus_, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        reaped_ = true;
        forget_child(pid_);
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int wstatus_ = 0;
};

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  if (options.argv.empty()) throw Error("empty argument list");
  // The child would see each argument only up to a NUL: another file, another card.
  for (const auto& word : options.argv) {
    if (has_nul(word)) throw Error("argument holds a NUL byte: " + short_path(word));
  }
  const std::string& program = options.argv.front();
  std::string resolved = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program);
    if (!found) throw NotFound(os_message(ENOENT, program));
    resolved = *found;
  }

  Fd out_r, out_w, err_r, err_w;
  if (options.output == OutputMode::terminal) {
    int master, slave;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw_os_error(errno);
    out_r.fd = master;
    out_w.fd = slave;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios tio;
    if (::tcgetattr(slave, &tio) == 0) {
      tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no LF to CRLF translation
      tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(slave, TCSANOW, &tio);
    }
  } else {
    make_pipe(out_r, out_w);
    if (options.output == OutputMode::separate) make_pipe(err_r, err_w);
  }

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int err_fd = options.output == OutputMode::separate ? err_w.fd : out_w.fd;
  const pid_t pid = spawn_child(resolved, argv, out_w.fd, err_fd, program);
  note_child(pid, resolved);

  out_w.reset();
  err_w.reset();
  // From here on the child is reaped on every path, a throwing line callback included.
  Child child(pid);

  // A stop wakes the poll below through a pipe of its own.
  Fd wake_r, wake_w;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    make_pipe(wake_r, wake_w);
    on_stop.emplace(options.stop, std::function<void()>([fd = wake_w.fd] {
                      [[maybe_unused]] ssize_t n = ::write(fd, "", 1);
                    }));
  }
  auto stopped = [&] {
    if (!options.stop.stop_requested()) return false;
    child.stop(options.stop_grace);
    return true;
  };

  ProcessResult result;
  LineSplitter splitter(options.csi_ends_line, options.on_line);
  const bool lines = options.output != OutputMode::separate;
  auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                  : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    if (stopped()) throw Cancelled();
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    const nfds_t outputs = n;
    if (wake_r.fd >= 0) fds[n++] = {wake_r.fd, POLLIN, 0};
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above decides
    for (nfds_t k = 0; k < outputs; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[k].fd == out_r.fd;
      if (got <= 0) {  // EOF, or EIO from a terminal whose other side is closed
        (is_out ? out_r : err_r).reset();
        continue;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(got));
      (is_out ? result.out : result.err).append(chunk);
      if (lines) splitter.feed(chunk);
    }
  }
  // A child that closed its output may still run: the time-out, and a stop, hold until it
  // ends.
  if (!result.timed_out && (options.timeout || on_stop)) {
    for (;;) {
      if (stopped()) throw Cancelled();
      auto step =
          on_stop
              ? std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))
              : deadline;
      if (child.wait_until(step)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
    }
  }
  if (result.timed_out) child.kill_group();
  result.status = status_of(child.wait());
  if (lines) splitter.finish();
  return result;
}

void record_children_in(const std::filesystem::path& folder) {
  std::lock_guard lock(children_lock());
  if (folder.empty()) {
    child_record().reset();
    return;
  }
  child_record() = folder / std::to_string(::getpid());
  write_child_record();
}

namespace {

// Whether the process `pid` is the recorded program: its executable, or the script that its
// interpreter runs.
bool runs_program(pid_t pid, const std::string& program) {
#ifdef __linux__
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (std::filesystem::read_symlink(proc + "/exe", ec) == program && !ec) return true;
  std::string cmdline;
  try {
    cmdline = read_file(proc + "/cmdline");
  } catch (const Error&) {
    return false;
  }
  std::size_t first = cmdline.find('\0');
  if (cmdline.substr(0, first) == program) return true;
  if (first == std::string::npos) return false;
  return cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1) == program;
#elif defined(__APPLE__)
  char path[PROC_PIDPATHINFO_MAXSIZE];
  return ::proc_pidpath(pid, path, sizeof path) > 0 && program == path;
#else
  (void)pid;
  (void)program;
  return false;
#endif
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int end_leftover_children(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  int ended = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long owner = std::strtol(name.c_str(), nullptr, 10);
    if (owner == ::getpid() || alive(static_cast<pid_t>(owner))) continue;
    std::string text;
    try {
      text = read_file(it->path());
    } catch (const Error&) {
      continue;
    }
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
      // Each child leads its own process group; a pid that no longer does, or that now runs
      // another program, is someone else's.
      if (pid <= 1 || ::getpgid(pid) != pid || !runs_program(pid, line.substr(space + 1))) {
        continue;
      }
      ::kill(-pid, SIGKILL);
      ++ended;
    }
    fs::remove(it->path(), ec);
    ec.clear();
  }
  return ended;
}

}  // namespace tess::platform
