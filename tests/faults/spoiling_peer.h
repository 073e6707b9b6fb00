// A peer that stands between a client and a dev server and spoils the
// replies to some commands: cut short, announcing a length far over any
// limit, or with a batch document that lies about its length. Everything
// else passes unchanged, so a client gets as far as that command.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrolt::faults {

enum class Spoil {
  kTruncated,        // half of the reply, then the connection closes
  kOversizedLength,  // the header announces about 2 GiB
  kLyingDocument,    // the first document of the reply's batch claims the
                     // bytes of the second as its own, so a walk of the
                     // batch meets one document less and no broken element
};

class SpoilingPeer {
 public:
  // Listens on a free loopback port and forwards to upstream_port, spoiling
  // every reply to one of commands (the first key of an OP_MSG body); null
  // when it cannot listen.
  static std::unique_ptr<SpoilingPeer> Start(int upstream_port, std::set<std::string> commands,
                                             Spoil spoil);
  SpoilingPeer(const SpoilingPeer&) = delete;
  SpoilingPeer& operator=(const SpoilingPeer&) = delete;
  // Stops listening, closes every connection and waits for its threads.
  ~SpoilingPeer();

  int port() const { return port_; }
  // Replies spoiled so far.
  int spoiled() const { return spoiled_.load(); }

 private:
  SpoilingPeer() = default;
  void acceptLoop();
  void serve(int client_fd);

  int upstream_port_ = 0;
  std::set<std::string> commands_;
  Spoil spoil_ = Spoil::kTruncated;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> spoiled_{0};
  std::mutex mu_;
  std::vector<int> fds_;               // guarded by mu_: every open connection's sockets
  std::vector<std::jthread> threads_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace ferrolt::faults
