/*
 * Runs a byte-level proxy on loopback: one acceptor thread takes connections and starts a thread
 * for each, which opens its own connection upstream and relays in both directions. The relay
 * reassembles whole wire messages, notes which command each request id carried, and looks up each
 * reply by the id it answers to decide whether to alter it. The settings are written before the
 * acceptor thread starts and are only read after that, so they need no lock. The socket and thread
 * lists are shared with the destructor and guarded by mu_, while stopping_ and spoiled_ are
 * atomic.
 */
#include "faults/spoiling_peer.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

namespace ferrolt::faults {
namespace {

constexpr int32_t kOpMsg = 2013;
constexpr size_t kHeader = 16;

int32_t ReadLE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return static_cast<int32_t>(v);
}

void WriteLE32(std::string& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The whole messages at the front of buf, taken out of it.
std::vector<std::string> TakeMessages(std::string& buf) {
  std::vector<std::string> out;
  while (buf.size() >= 4) {
    const int32_t len = ReadLE32(buf, 0);
    // An incomplete message stays in buf until later reads complete it. Refusing lengths below 16
    // also means the fixed header reads at offsets 4, 8 and 12 stay inside every message handed
    // out.
    if (len < static_cast<int32_t>(kHeader) || buf.size() < static_cast<size_t>(len)) break;
    out.push_back(buf.substr(0, static_cast<size_t>(len)));
    buf.erase(0, static_cast<size_t>(len));
  }
  return out;
}

// The kind-0 body of an OP_MSG: its offset in the message, if it has one
// first.
std::optional<size_t> BodyOffset(const std::string& msg) {
  // 26 bytes is the least that can hold a body: the 16-byte header, 4 flag bytes, the kind byte
  // and an empty 5-byte BSON document. The kind byte is therefore at offset 20 and the body starts
  // at 21.
  if (msg.size() < kHeader + 5 + 5 || ReadLE32(msg, 12) != kOpMsg) return std::nullopt;
  if (msg[kHeader + 4] != 0) return std::nullopt;
  return kHeader + 5;
}

// The command a request names: the first key of its body.
std::string CommandOf(const std::string& msg) {
  const auto body = BodyOffset(msg);
  if (!body || msg.size() < *body + 5) return "";
  // Skips the body's 4-byte length and the first element's type byte. BSON keys end in a zero
  // byte, which is where the string constructor stops.
  return std::string(msg.c_str() + *body + 5);
}

// msg with the first document of its cursor batch made to claim the next
// element's bytes as well; false when the batch has fewer than two.
bool LieAboutLength(std::string& msg) {
  // Every length outside the first document stays as it was, because the message neither grows nor
  // shrinks. Only four bytes change, and they are written after all the iterating is done, since
  // the iterators read the same memory.
  const auto body = BodyOffset(msg);
  if (!body) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(msg.data());
  bson_t reply;
  if (!bson_init_static(&reply, base + *body, msg.size() - *body)) return false;
  bson_iter_t it;
  bson_iter_t cursor;
  if (!bson_iter_init_find(&it, &reply, "cursor") || !bson_iter_recurse(&it, &cursor)) {
    return false;
  }
  while (bson_iter_next(&cursor)) {
    const std::string key = bson_iter_key(&cursor);
    if (key != "firstBatch" && key != "nextBatch") continue;
    bson_iter_t batch;
    if (!bson_iter_recurse(&cursor, &batch) || !bson_iter_next(&batch)) return false;
    uint32_t first_len = 0;
    const uint8_t* first = nullptr;
    bson_iter_document(&batch, &first_len, &first);
    // bson_iter_document leaves the pointer null when the element is not a document, so such a
    // batch is left alone.
    if (first == nullptr || !bson_iter_next(&batch)) return false;
    // The second element runs from the end of the first document to the
    // end of its own value.
    uint32_t second_len = 0;
    const uint8_t* second = nullptr;
    bson_iter_document(&batch, &second_len, &second);
    if (second == nullptr) return false;
    // With a first document of 20 bytes and a second of 30, the gap holds a type byte and the key
    // "1" with its zero byte, so the claim is 20 + 3 + 30 = 53. The claimed range still ends in a
    // zero byte, the second document's terminator.
    const auto claimed = static_cast<int32_t>(second + second_len - first);
    WriteLE32(msg, static_cast<size_t>(first - base), claimed);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<SpoilingPeer> SpoilingPeer::Start(int upstream_port, std::set<std::string> commands,
                                                  Spoil spoil) {
  // The constructor is private, so make_unique cannot reach it. From here the destructor owns the
  // cleanup, which lets the failure returns below leave the listening socket to it.
  std::unique_ptr<SpoilingPeer> peer(new SpoilingPeer());
  peer->upstream_port_ = upstream_port;
  peer->commands_ = std::move(commands);
  peer->spoil_ = spoil;
  peer->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer->listen_fd_ < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, so the kernel picks a free port, and getsockname reads back which
  // one.
  if (::bind(peer->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(peer->listen_fd_, 64) != 0 ||
      ::getsockname(peer->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return nullptr;
  }
  peer->port_ = ntohs(addr.sin_port);
  SpoilingPeer* self = peer.get();
  // Started last, once the fields the thread reads are set. The object lives on the heap, so self
  // stays valid when the caller moves the unique_ptr.
  peer->acceptor_ = std::jthread([self] { self->acceptLoop(); });
  return peer;
}

// The order matters: shutting down the listening socket wakes a blocked accept, and joining the
// acceptor first means no connection thread can be added while threads_ is being emptied.
SpoilingPeer::~SpoilingPeer() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the join happens without mu_. The connection threads take mu_ on their way
    // out, and joining them under the lock would deadlock.
    threads = std::move(threads_);
  }
  threads.clear();  // joins
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void SpoilingPeer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void SpoilingPeer::serve(int client_fd) {
  const int server_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  {
    std::lock_guard lock(mu_);
    fds_.push_back(client_fd);
    fds_.push_back(server_fd);
  }
  // Shuts down without closing, so both descriptor numbers stay reserved until they have been
  // removed from fds_.
  const auto end = [&] {
    std::lock_guard lock(mu_);
    ::shutdown(client_fd, SHUT_RDWR);
    ::shutdown(server_fd, SHUT_RDWR);
  };
  if (server_fd < 0 || ::connect(server_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    end();
  }
  std::map<int32_t, std::string> asked;  // request id to command
  std::string from_client;
  std::string from_server;
  char chunk[64 * 1024];
  bool open = server_fd >= 0;
  while (open && !stopping_) {
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
    // The 200 ms timeout lets an idle connection notice stopping_. After an interrupted poll
    // revents is still 0 for both sockets, so the loop below skips them.
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      if (i == 0) {
        from_client.append(chunk, static_cast<size_t>(n));
        for (const std::string& msg : TakeMessages(from_client)) {
          // Bytes 4 to 7 of the header are the request's own id; a reply repeats it in bytes 8 to
          // 11.
          asked[ReadLE32(msg, 4)] = CommandOf(msg);
          if (!SendAll(server_fd, msg.data(), msg.size())) open = false;
        }
        continue;
      }
      from_server.append(chunk, static_cast<size_t>(n));
      for (std::string& msg : TakeMessages(from_server)) {
        const auto q = asked.find(ReadLE32(msg, 8));
        // A reply whose id is not in the map passes through unchanged.
        const bool target = q != asked.end() && commands_.contains(q->second);
        if (q != asked.end()) asked.erase(q);
        if (!target) {
          if (!SendAll(client_fd, msg.data(), msg.size())) open = false;
          continue;
        }
        switch (spoil_) {
          case Spoil::kTruncated:
            ++spoiled_;
            // A 200-byte reply goes out as 100 bytes with a header that still announces 200.
            // Clearing open ends the connection, so the rest cannot follow.
            SendAll(client_fd, msg.data(), msg.size() / 2);
            open = false;
            break;
          case Spoil::kOversizedLength:
            ++spoiled_;
            // The value is still positive as a signed 32-bit integer. Just the real bytes are sent
            // and the connection stays open.
            WriteLE32(msg, 0, 0x7FFFFF00);
            if (!SendAll(client_fd, msg.data(), msg.size())) open = false;
            break;
          case Spoil::kLyingDocument:
            // A reply that could not be altered is forwarded as it came and does not count as
            // spoiled.
            if (LieAboutLength(msg)) ++spoiled_;
            if (!SendAll(client_fd, msg.data(), msg.size())) open = false;
            break;
        }
        if (!open) break;
      }
    }
  }
  end();
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has already been closed and reused.
  std::lock_guard lock(mu_);
  std::erase(fds_, client_fd);
  std::erase(fds_, server_fd);
  ::close(client_fd);
  if (server_fd >= 0) ::close(server_fd);
}

}  // namespace ferrolt::faults
