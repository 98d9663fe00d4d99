// The child-process runner on Windows, with the contract of process.hpp:
//  - the child is started with CreateProcessW from a command line quoted for
//    CommandLineToArgvW (command_line.hpp), never through cmd.exe;
//  - its output comes through overlapped named pipes of our own, which one thread waits on
//    together with the stop event and the time-out, so callbacks run on the calling thread;
//  - it inherits exactly its three standard handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a
//    child started at the same time by another thread never holds one of our pipes open;
//  - it runs in a job object from its first instruction (started suspended, assigned, then
//    resumed), so a time-out, a stop or our own end takes the whole tree it started with it;
//  - it gets a console of its own, hidden, so a Ctrl+C in Tessarine's console window reaches
//    Tessarine only, as a process group of its own does on POSIX.
// Windows has no SIGTERM: a stop ends the job's processes at once (`stop_grace` is not used),
// and a child ended that way has the exit status 1.
//
// Terminal mode gives the child a pseudo console (ConPTY, Windows 10 1809 and later), through
// which console programs print what they print to a console; where the system has none it
// falls back to merged pipes.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <optional>
#include <thread>
#include <utility>

#include "platform/command_line.hpp"
#include "platform/errors.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

namespace {

bool has_separator(std::string_view path) {
  return path.find_first_of("\\/") != std::string_view::npos;
}

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The extensions tried for a name without one: those of PATHEXT that CreateProcessW can start
// itself. Batch files (.bat, .cmd) are left out: they run through cmd.exe, whose quoting
// rules differ from the ones arguments are written in here.
std::vector<std::string> program_extensions() {
  std::vector<std::string> out;
  const char* pathext = std::getenv("PATHEXT");
  std::string list = pathext ? pathext : ".COM;.EXE";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = std::min(list.find(';', start), list.size());
    std::string ext = ascii_lower(list.substr(start, end - start));
    if ((ext == ".exe" || ext == ".com") && std::find(out.begin(), out.end(), ext) == out.end()) {
      out.push_back(ext);
    }
    start = end + 1;
  }
  if (out.empty()) out = {".com", ".exe"};
  return out;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

[[noreturn]] void throw_last_error(std::string_view what = {}) {
  throw_windows_error(GetLastError(), what);
}

// One pipe from the child to us: our end reads overlapped, the child's end is an ordinary,
// inheritable handle that it writes to.
struct Pipe {
  Handle ours;
  Handle theirs;
};

Pipe make_pipe(bool inbound) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\tessarine-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1));
  Pipe pipe;
  pipe.ours.reset(
      CreateNamedPipeW(name.c_str(),
                       (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 65536, 65536, 0, nullptr));
  if (!pipe.ours) throw_last_error();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.theirs.reset(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!pipe.theirs) throw_last_error();
  return pipe;
}

// An overlapped read on our end of a pipe; the buffer and the OVERLAPPED stay put while a
// read is pending, and a pending read is cancelled and waited for before they go away.
class PipeReader {
 public:
  PipeReader() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw_last_error();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  void attach(Handle& pipe) { pipe_.reset(pipe.release()); }
  bool open() const { return static_cast<bool>(pipe_); }
  HANDLE event() const { return event_.get(); }

  // Starts a read unless one is pending. Returns the bytes that arrived at once, if any.
  std::optional<std::string_view> start() {
    if (!pipe_ || pending_) return std::nullopt;
    ov_ = {};
    ov_.hEvent = event_.get();
    ResetEvent(event_.get());
    DWORD got = 0;
    if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &got, &ov_)) {
      return std::string_view(buffer_.data(), got);
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      pending_ = true;
      return std::nullopt;
    }
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
      pipe_.reset();
      return std::nullopt;
    }
    throw_windows_error(err);
  }

  // After the event fired: the bytes of the pending read (empty at the end of the output, and
  // the pipe is closed then).
  std::string_view finish() {
    pending_ = false;
    DWORD got = 0;
    if (GetOverlappedResult(pipe_.get(), &ov_, &got, FALSE)) {
      return std::string_view(buffer_.data(), got);
    }
    DWORD err = GetLastError();
    if (err != ERROR_BROKEN_PIPE && err != ERROR_PIPE_NOT_CONNECTED &&
        err != ERROR_OPERATION_ABORTED) {
      throw_windows_error(err);
    }
    pipe_.reset();
    return {};
  }

  void close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &ov_);
      DWORD got = 0;
      GetOverlappedResult(pipe_.get(), &ov_, &got, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  std::array<char, 65536> buffer_{};
};

// The pseudo console's functions, where the system has them (looked up, so that the program
// still starts on a Windows without them).
struct ConPty {
  HRESULT(WINAPI* create)(COORD, HANDLE, HANDLE, DWORD, HPCON*) = nullptr;
  void(WINAPI* close)(HPCON) = nullptr;
};

const ConPty* conpty() {
  static const ConPty api = [] {
    ConPty a;
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
      a.create = reinterpret_cast<decltype(a.create)>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "CreatePseudoConsole")));
      a.close = reinterpret_cast<decltype(a.close)>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "ClosePseudoConsole")));
    }
    return a;
  }();
  return api.create && api.close ? &api : nullptr;
}

// A pseudo console and the thread that closes it. Closing waits until the console has
// written out what it holds, so it runs beside the loop that reads that output.
class PseudoConsole {
 public:
  PseudoConsole() = default;
  PseudoConsole(const PseudoConsole&) = delete;
  PseudoConsole& operator=(const PseudoConsole&) = delete;
  ~PseudoConsole() {
    close();
    if (closer_.joinable()) closer_.join();
  }
  void open(HANDLE input, HANDLE output) {
    // Wide enough that no progress line wraps.
    HRESULT hr = conpty()->create(COORD{400, 50}, input, output, 0, &hpc_);
    if (FAILED(hr)) throw Error(windows_message(static_cast<unsigned long>(hr)));
  }
  HPCON get() const { return hpc_; }
  void close() {
    if (!hpc_ || closer_.joinable()) return;
    closer_ = std::thread([hpc = hpc_] { conpty()->close(hpc); });
  }

 private:
  HPCON hpc_ = nullptr;
  std::thread closer_;
};

// A started child in its job: whoever leaves run_process early ends the job and waits for the
// child on the way out.
class Child {
 public:
  Child(HANDLE job, HANDLE process) : job_(job), process_(process) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (ended_) return;
    kill();
    wait();
  }
  HANDLE process() const { return process_.get(); }
  void kill() { TerminateJobObject(job_.get(), 1); }
  // Waits for the child's end; returns its exit status.
  int wait() {
    WaitForSingleObject(process_.get(), INFINITE);
    ended_ = true;
    DWORD code = 1;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  Handle job_;
  Handle process_;
  bool ended_ = false;
};

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  std::string base(name);
  std::string::size_type dot = base.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const auto extensions = program_extensions();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find(';', start), path.size());
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An entry may be quoted ("C:\Program Files\Tool"); an empty one names no folder.
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (dir.empty()) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    std::vector<std::string> candidates;
    if (has_extension) candidates.push_back(dir + base);
    for (const auto& ext : extensions) candidates.push_back(dir + base + ext);
    for (const auto& candidate : candidates) {
      if (is_file(widen(candidate))) return candidate;
    }
  }
  return std::nullopt;
}

ProcessResult run_process(const ProcessOptions& options) {
  if (options.argv.empty()) throw Error("empty argument list");
  for (const auto& word : options.argv) {
    if (has_nul(word)) throw Error("argument holds a NUL byte: " + short_path(word));
  }
  const std::string& program = options.argv.front();
  std::string resolved = program;
  if (!has_separator(program)) {
    auto found = find_program(program);
    if (!found) throw NotFound(windows_message(ERROR_FILE_NOT_FOUND, program));
    resolved = *found;
  }
  std::wstring command_line = widen(windows_command_line(options.argv));

  const bool terminal = options.output == OutputMode::terminal && conpty();
  const bool separate = options.output == OutputMode::separate;
  Pipe out = make_pipe(true);
  Pipe err;
  if (separate) err = make_pipe(true);
  Pipe in;
  Handle null_in;
  PseudoConsole console;
  if (terminal) {
    in = make_pipe(false);
    console.open(in.theirs.get(), out.theirs.get());
    in.theirs.reset();
    out.theirs.reset();
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    null_in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
    if (!null_in) throw_last_error();
  }

  // Exactly the child's standard handles are inherited, or, with a pseudo console, none.
  std::array<HANDLE, 3> inherited{null_in.get(), out.theirs.get(),
                                  separate ? err.theirs.get() : out.theirs.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) throw_last_error();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } list_guard{attributes};
  BOOL attribute_set =
      terminal ? UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                           console.get(), sizeof(HPCON), nullptr, nullptr)
               : UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                           inherited.data(), (separate ? 3 : 2) * sizeof(HANDLE),
                                           nullptr, nullptr);
  if (!attribute_set) throw_last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  // With a pseudo console the child inherits nothing and takes its standard handles from
  // the console.
  if (!terminal) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    throw_last_error();
  }

  PROCESS_INFORMATION info{};
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!terminal) flags |= CREATE_NO_WINDOW;
  if (!CreateProcessW(widen(resolved).c_str(), command_line.data(), nullptr, nullptr,
                      terminal ? FALSE : TRUE, flags, nullptr, nullptr, &startup.StartupInfo,
                      &info)) {
    throw_windows_error(GetLastError(), program);
  }
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    throw_windows_error(code, program);
  }
  // From here on the child is ended and waited for on every path.
  Child child(job.release(), process.release());
  ResumeThread(thread.get());
  thread.reset();
  null_in.reset();
  out.theirs.reset();
  err.theirs.reset();

  Handle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) throw_last_error();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    on_stop.emplace(options.stop,
                    std::function<void()>([event = stop_event.get()] { SetEvent(event); }));
  }
  auto stopped = [&] {
    if (!options.stop.stop_requested()) return false;
    child.kill();
    child.wait();
    return true;
  };

  ProcessResult result;
  LineSplitter splitter(options.csi_ends_line, options.on_line);
  const bool lines = !separate;
  auto take = [&](bool is_out, std::string_view chunk) {
    (is_out ? result.out : result.err).append(chunk);
    if (lines) splitter.feed(chunk);
  };
  PipeReader out_reader, err_reader;
  out_reader.attach(out.ours);
  if (separate) err_reader.attach(err.ours);
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  auto wait_ms = [&]() -> std::optional<DWORD> {
    if (!options.timeout) return INFINITE;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
  };

  // A pseudo console holds its output open after the child has ended, until it is closed; the
  // child's end closes it here, and its last output is read to the end.
  bool child_running = true;
  while (out_reader.open() || err_reader.open()) {
    if (stopped()) throw Cancelled();
    for (PipeReader* reader : {&out_reader, &err_reader}) {
      while (auto chunk = reader->start()) take(reader == &out_reader, *chunk);
    }
    std::array<HANDLE, 4> events{};
    std::array<PipeReader*, 4> owners{};
    DWORD n = 0;
    for (PipeReader* reader : {&out_reader, &err_reader}) {
      if (reader->open()) {
        owners[n] = reader;
        events[n++] = reader->event();
      }
    }
    if (n == 0) break;
    const DWORD stop_index = n;
    events[n++] = stop_event.get();
    const DWORD child_index = terminal && child_running ? n : MAXDWORD;
    if (child_index != MAXDWORD) events[n++] = child.process();
    auto wait = wait_ms();
    if (!wait) {
      result.timed_out = true;
      break;
    }
    DWORD got = WaitForMultipleObjects(n, events.data(), FALSE, *wait);
    if (got == WAIT_TIMEOUT) continue;  // the deadline check above decides
    if (got == WAIT_FAILED) throw_last_error();
    DWORD index = got - WAIT_OBJECT_0;
    if (index == stop_index) continue;  // stopped() above ends the child
    if (index == child_index) {
      child_running = false;
      console.close();
      continue;
    }
    take(owners[index] == &out_reader, owners[index]->finish());
  }
  out_reader.close();
  err_reader.close();

  // A child that closed its output may still run: the time-out, and a stop, hold until it
  // ends.
  if (!result.timed_out) {
    for (;;) {
      if (stopped()) throw Cancelled();
      auto wait = wait_ms();
      if (!wait) {
        result.timed_out = true;
        break;
      }
      std::array<HANDLE, 2> events{child.process(), stop_event.get()};
      DWORD got = WaitForMultipleObjects(2, events.data(), FALSE, *wait);
      if (got == WAIT_OBJECT_0) break;
      if (got == WAIT_FAILED) throw_last_error();
    }
  }
  if (result.timed_out) child.kill();
  result.status = child.wait();
  if (lines) splitter.finish();
  return result;
}

// Every child runs in this process's job object, which Windows closes with the process and
// which kills what it holds, so no child outlives a run here: nothing to write down or end.
void record_children_in(const std::filesystem::path&) {}
int end_leftover_children(const std::filesystem::path&) { return 0; }

}  // namespace tess::platform
