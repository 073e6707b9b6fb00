/*
 * Forks a child with a pipe on each standard stream and gathers what it prints. Start sets up the
 * pipes and the process; the waiting methods then read through pump, which appends to the two
 * buffers in result_, so text seen by an earlier wait is still in the final result. A descriptor
 * of -1 means that stream is closed or has ended, and reaped_ keeps the pid from being waited for
 * twice. RunProcess shows the usual order: start, write, close standard input, wait.
 */
#include "support/cli/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ferrolt::testing {
namespace {

// Resetting to -1 makes a second call harmless and tells the read loops that the stream is over.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<Subprocess> Subprocess::Start(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env) {
  // A child that ends before reading its input must fail the write, not
  // end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  int err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // A value given in env wins over the one inherited from this process.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v != nullptr && !env.contains(keep)) {
      env_text.push_back(std::string(keep) + "=" + v);
    }
  }
  // libmongoc keeps its counters in /dev/shm/mongoc-<pid>, which a killed
  // child never removes; a later child given the same pid then prints a
  // warning on standard error before main. Children of tests need no
  // counters.
  if (!env.contains("MONGOC_DISABLE_SHM")) env_text.emplace_back("MONGOC_DISABLE_SHM=1");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env_text is complete, because growing it could move the strings
  // they point into. Both arrays are built before the fork, so the child has nothing to allocate.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The originals must go once they are copied: a child still holding the write end of its own
    // input pipe would never see that input end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // The test runner may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Subprocess p;
  p.pid_ = pid;
  p.in_ = in[1];
  p.out_ = out[0];
  p.err_ = err[0];
  ::fcntl(p.out_, F_SETFL, O_NONBLOCK);
  ::fcntl(p.err_, F_SETFL, O_NONBLOCK);
  return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(o.pid_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      reaped_(o.reaped_),
      status_(o.status_),
      result_(std::move(o.result_)) {
  // The moved-from object must neither kill the child nor close descriptors that now belong to
  // this one; its destructor skips values of -1.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

// One write may take only part of the data, so the loop drops what was accepted and goes on. It
// blocks while the pipe is full.
base::Status Subprocess::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write stdin: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

void Subprocess::CloseStdin() { CloseFd(in_); }

void Subprocess::pump(std::chrono::milliseconds timeout) {
  // poll ignores an entry whose descriptor is negative, so a stream that has ended needs no
  // special case.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  const auto drain = [&buf](int& fd, std::string& into) {
    // Reads until the pipe is empty, which works only because Start made these descriptors
    // non-blocking. A read of 0 bytes is the end of the stream and closes it.
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        CloseFd(fd);
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno != EAGAIN) CloseFd(fd);
        return;
      }
    }
  };
  drain(out_, result_.out);
  drain(err_, result_.err);
}

// Both buffer and fd are references to members, because pump changes them while this loop runs.
// The buffer is searched before the end and the deadline are checked, so text in the very last
// read still counts.
bool Subprocess::waitFor(const std::string& buffer, const int& fd, std::string_view text,
                         std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (buffer.find(text) == std::string::npos) {
    if (fd < 0 || std::chrono::steady_clock::now() >= until) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

bool Subprocess::WaitForStdout(std::string_view text, std::chrono::milliseconds deadline) {
  return waitFor(result_.out, out_, text, deadline);
}

bool Subprocess::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline) {
  return waitFor(result_.err, err_, text, deadline);
}

void Subprocess::Signal(int sig) const { ::kill(pid_, sig); }

bool Subprocess::Ended() {
  if (reaped_) return true;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been collected.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

ProcessResult Subprocess::Wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Output is drained before the child is waited for, since a child blocked on a full pipe would
  // never end.
  while (out_ >= 0 || err_ >= 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(std::chrono::milliseconds(50));
  }
  if (!reaped_) {
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  // A child killed at the deadline shows exited false, exit_code -1 and signal 9; a program that
  // could not be executed shows exit code 127.
  result_.exited = WIFEXITED(status_);
  result_.exit_code = result_.exited ? WEXITSTATUS(status_) : -1;
  result_.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  return result_;
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::string_view input) {
  auto p = Subprocess::Start(path, args, env);
  // A failed start is reported as a result with exited false, signal 0 and the reason in err.
  if (!p) {
    ProcessResult r;
    r.err = p.error().Text();
    return r;
  }
  if (!input.empty()) {
    // Output is small; the child reads its input before it blocks on ours.
    base::IgnoreError(p->Write(input), "a child that ends early reads nothing more");
  }
  p->CloseStdin();
  return p->Wait();
}

}  // namespace ferrolt::testing
