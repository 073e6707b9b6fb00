/*
 * Puts a TCP front end on the engine: one thread accepts connections, and each connection it keeps
 * gets a thread that reads a message, has the engine answer it and writes the reply before reading
 * the next. Start opens the socket, builds the engine and only then the listener, which owns both
 * descriptors from there on. Stop takes the engine first and then the listener, which joins the
 * threads. The data and test methods bypass the socket and act on the engine in process.
 */
#include "devserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "devserver/bson_view.h"
#include "devserver/engine.h"
#include "devserver/update.h"
#include "devserver/wire.h"

namespace ferrolt::devserver {
namespace {

// Connections past this many are closed at once rather than given a thread.
constexpr size_t kMaxConnections = 4096;

// True only once all n bytes are in buf. A peer that closes halfway through a message gives false,
// just like one that closes between messages. The option is set on each pass because Linux may
// fall back to delayed ACKs by itself.
bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    // Acknowledge at once: a client whose last partial segment waits on
    // Nagle for our ACK would otherwise stall on the delayed-ACK timer.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop offers the rest again. Without MSG_NOSIGNAL
    // a peer that has gone away would raise SIGPIPE, which by default ends the process.
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Keeps unreserved URI characters and writes other bytes as two hex digits, so a@b becomes a%40b.
// The loop variable is unsigned because isalnum is undefined for the negative values a signed char
// would give from 0x80 up.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

base::Result<Mode> ParseMode(std::string_view text) {
  if (text == "replset") return Mode::kReplicaSet;
  if (text == "standalone") return Mode::kStandalone;
  if (text == "sharded") return Mode::kSharded;
  return base::Errorf("unknown mode {} (want replset, standalone or sharded)", base::Quote(text));
}

std::string ReceivedCommand::Json() const { return ToJson(body); }

class Server::Listener {
 public:
  Listener(Engine& engine, int listen_fd, int wake_fd, log::Logger logger)
      : engine_(engine), listen_fd_(listen_fd), wake_fd_(wake_fd), logger_(std::move(logger)) {
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  }
  ~Listener() { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Makes the eventfd readable, which ends the poll in AcceptLoop. The counter is not read back,
    // so the wake-up still counts if the loop is busy elsewhere when it arrives.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::map<int64_t, std::unique_ptr<Conn>> conns;
    {
      // The accept thread has been joined, so no connection can be added after the swap. shutdown
      // wakes a thread blocked in recv but keeps the descriptor number reserved; close waits until
      // that thread has been joined.
      std::lock_guard lk(mu_);
      conns.swap(conns_);
      for (auto& [id, c] : conns) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& [id, c] : conns) {
      if (c->thread.joinable()) c->thread.join();
      ::close(c->fd);
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
  }

  size_t Open() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Finished connections stay in the map until Reap removes them, so they are left out of the
    // count.
    for (const auto& [id, c] : conns_) n += c->done.load() ? 0 : 1;
    return n;
  }

 private:
  struct Conn {
    int fd = -1;
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void Reap() {
    // Finished entries are moved out under the lock but joined after its release, so Open does not
    // wait on a join.
    std::vector<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard lk(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->second->done.load()) {
          finished.push_back(std::move(it->second));
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) {
      c->thread.join();
      ::close(c->fd);
    }
  }

  void AcceptLoop() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The one-second timeout lets Reap run even when no client connects. An interrupted poll
      // leaves both revents at their initial zero, so the loop simply goes round again.
      int r = ::poll(fds, 2, 1000);
      Reap();
      if (r < 0 && errno != EINTR) {
        logger_.Error("devserver poll failed", {{"errno", errno}});
        return;
      }
      if (fds[1].revents != 0) return;
      if (r <= 0 || (fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      // stopped_ is read under the lock that Stop sets it with, so a connection accepted during
      // shutdown is closed instead of served.
      if (stopped_ || conns_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      int64_t id = next_id_++;
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      Conn* raw = conn.get();
      // The map owns the Conn before its thread starts, and moving the unique_ptr later does not
      // move the object, so raw stays valid. Reap runs on this same thread and cannot meet the
      // entry before its thread is assigned, even if Serve finishes at once.
      conns_.emplace(id, std::move(conn));
      raw->thread = std::jthread([this, raw, id] { Serve(raw, id); });
    }
  }

  void Serve(Conn* conn, int64_t id) {
    Session session;
    session.connection_id = id;
    std::string payload;
    char header_bytes[16];
    while (ReadFull(conn->fd, header_bytes, sizeof header_bytes)) {
      MsgHeader h = ParseHeader(header_bytes);
      // The length includes the 16-byte header, so 116 leaves a payload of 100 bytes and 16 would
      // leave none. Checking the upper bound before the resize keeps an announced length from
      // growing the buffer past the limit.
      if (h.length <= 16 || h.length > kMaxMessageSizeBytes) {
        logger_.Debug("devserver closing connection: bad message length",
                      {{"connection_id", id}, {"length", h.length}});
        break;
      }
      payload.resize(static_cast<size_t>(h.length) - 16);
      if (!ReadFull(conn->fd, payload.data(), payload.size())) break;
      auto req = ParseRequest(h, payload, engine_.options().max_bson_object_size);
      Response resp;
      if (!req) {
        // An error marked close ends the connection without a reply; others are answered through
        // Reject.
        if (req.error().close) {
          logger_.Debug("devserver closing connection: malformed message",
                        {{"connection_id", id}, {"error", req.error().error.message}});
          break;
        }
        resp = engine_.Reject(h, h.op_code == kOpQuery, req.error().error);
      } else {
        resp = engine_.Handle(session, *req);
      }
      // close is tested first, so bytes in a closing response are not sent. An empty response
      // without close sends nothing and the loop reads on.
      if (resp.close) break;
      if (!resp.bytes.empty() && !WriteFull(conn->fd, resp.bytes)) break;
      if (resp.bytes.capacity() > session.reply_buffer.capacity()) {
        session.reply_buffer = std::move(resp.bytes);
      }
    }
    ::shutdown(conn->fd, SHUT_RDWR);
    // Stays last, because the accept thread may now join this one, close the descriptor and free
    // conn. The shutdown above shows the client the end without waiting for that.
    conn->done.store(true);
  }

  Engine& engine_;
  int listen_fd_;
  int wake_fd_;
  log::Logger logger_;
  mutable std::mutex mu_;
  std::map<int64_t, std::unique_ptr<Conn>> conns_;  // guarded by mu_
  int64_t next_id_ = 1;                             // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
  std::jthread accept_thread_;
};

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // Replies are cut to MongoDB's own limit, so a larger announced size
  // would be a promise the server cannot keep.
  if (options.max_bson_object_size < 1024 || options.max_bson_object_size > kMaxBsonObjectSize) {
    return base::Errorf("devserver: max BSON object size {} is outside [1024, {}]",
                        options.max_bson_object_size, kMaxBsonObjectSize);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(options.port);
  if (int rc = ::getaddrinfo(options.host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("devserver: resolve {}: {}", base::Quote(options.host), gai_strerror(rc));
  }
  int fd = -1;
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that both binds and listens wins. On failure errno is saved before close
    // can overwrite it, and fd returns to -1 so that the test after the loop sees that nothing is
    // open.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return base::Errorf("devserver: listen on {}:{}: {}", options.host, options.port, last_error);
  }
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = addr.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return base::Errorf("devserver: eventfd: {}", std::strerror(errno));
  }

  std::unique_ptr<Server> server(new Server());
  server->host_ = options.host;
  server->port_ = port;
  log::Logger logger = options.logger;
  server->engine_ = std::make_unique<Engine>(std::move(options));
  server->engine_->SetAddress(server->Address());
  // Accepting starts inside this constructor, so the engine must already exist and know its
  // address.
  server->listener_ = std::make_unique<Listener>(*server->engine_, fd, wake, logger);
  logger.Info("devserver listening", {{"address", server->Address()}});
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // Shutting down sockets wakes only threads in recv or send. A thread waiting inside the engine
  // must be let go by the engine first, or the listener's join would wait for it.
  if (engine_) engine_->Stop();
  if (listener_) listener_->Stop();
}

std::string Server::Address() const {
  // A colon marks an IPv6 literal, which needs brackets to keep it apart from the port: ::1 with
  // port 5000 gives [::1]:5000.
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

std::string Server::URIWithoutCredentials(bool direct) const {
  const Options& o = engine_->options();
  if (direct) return fmt::format("mongodb://{}/?directConnection=true", Address());
  if (o.mode == Mode::kReplicaSet) {
    return fmt::format("mongodb://{}/?replicaSet={}", Address(), PercentEncode(o.set_name));
  }
  return fmt::format("mongodb://{}/", Address());
}

namespace {
// Credentials go in right after the 10-character scheme prefix. Percent-encoding turns a question
// mark in a password into %3F, so the search below finds only the URI's own query and picks the
// right separator for the added option.
std::string WithCredentials(std::string uri, const Options& o) {
  if (o.user.empty()) return uri;
  std::string creds = PercentEncode(o.user) + ":" + PercentEncode(o.password) + "@";
  uri.insert(std::string_view("mongodb://").size(), creds);
  uri += uri.find('?') == std::string::npos ? "?" : "&";
  uri += "authMechanism=PLAIN";
  return uri;
}
}  // namespace

std::string Server::ReplicaSetURI() const {
  return WithCredentials(URIWithoutCredentials(false), engine_->options());
}

std::string Server::DirectURI() const {
  return WithCredentials(URIWithoutCredentials(true), engine_->options());
}

void Server::SetCommandLogCapacity(size_t capacity) { engine_->SetCommandLogCapacity(capacity); }

std::vector<ReceivedCommand> Server::ReceivedCommands() const {
  return engine_->ReceivedCommands();
}

std::vector<ReceivedCommand> Server::ReceivedCommands(std::string_view name) const {
  std::vector<ReceivedCommand> out;
  for (ReceivedCommand& c : engine_->ReceivedCommands()) {
    if (c.name == name) out.push_back(std::move(c));
  }
  return out;
}

void Server::ClearReceivedCommands() { engine_->ClearReceivedCommands(); }

size_t Server::OpenConnections() const { return listener_->Open(); }

base::Status Server::ConfigureFailPoint(std::string_view json) {
  auto doc = FromJson(json);
  if (!doc) return base::Errorf("configureFailPoint: not valid Extended JSON: {}", json);
  auto res = engine_->failpoints().Configure(*doc);
  if (!res) return base::Errorf("configureFailPoint: {}", res.error().message);
  return base::OkStatus();
}

void Server::TruncateOplog(size_t keep_last) {
  std::lock_guard lk(engine_->store().mu());
  engine_->store().TruncateOplogLocked(keep_last);
}

base::Status Server::Insert(std::string_view db, std::string_view coll,
                            const std::vector<std::string>& docs) {
  Store& store = engine_->store();
  std::lock_guard lk(store.mu());
  Collection& c = store.EnsureLocked(db, coll);
  // One lock covers the whole batch, but a failure does not undo it: if the second of three
  // documents is refused, the first stays stored, the third is not tried and the message names
  // document 1, counting from zero.
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!ValidateDocument(docs[i])) return base::Errorf("insert: document {} is not valid BSON", i);
    auto fixed = WithIdFirst(docs[i]);
    if (!fixed) return base::Errorf("insert: document {}: {}", i, fixed.error().message);
    if (auto err = store.InsertLocked(db, coll, c, std::move(*fixed))) {
      return base::Errorf("insert: document {}: {}", i, err->message);
    }
  }
  return base::OkStatus();
}

std::vector<std::string> Server::Documents(std::string_view db, std::string_view coll) const {
  Store& store = engine_->store();
  std::lock_guard lk(store.mu());
  std::vector<std::string> out;
  if (Collection* c = store.FindLocked(db, coll)) {
    for (const auto& [id, doc] : c->docs) out.push_back(*doc);
  }
  return out;
}

}  // namespace ferrolt::devserver
