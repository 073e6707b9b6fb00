// Runs a program as a child process with a given environment, feeding its
// standard input and collecting its standard output and error, for tests
// that exercise the built binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrolt::testing {

struct ProcessResult {
  bool exited = false;  // ended by exit (else by a signal)
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

class Subprocess {
 public:
  // The child sees only env (plus the sanitizer options of this process).
  static base::Result<Subprocess> Start(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env);
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  ~Subprocess();

  [[nodiscard]] base::Status Write(std::string_view data);
  void CloseStdin();
  // Reads output until stdout contains text; false when the deadline passes
  // or the output ends first.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds deadline);
  // The same for standard error, where the child's log records go.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds deadline);
  void Signal(int sig) const;
  // True once the child has ended, collecting its status without blocking.
  bool Ended();
  // Reads everything and waits for the end; kills the child after deadline.
  ProcessResult Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  Subprocess() = default;
  // Moves what is readable into the buffers, waiting up to timeout.
  void pump(std::chrono::milliseconds timeout);
  bool waitFor(const std::string& buffer, const int& fd, std::string_view text,
               std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  ProcessResult result_;
};

// Runs to the end with stdin holding input (then closed).
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::string_view input = "");

}  // namespace ferrolt::testing
