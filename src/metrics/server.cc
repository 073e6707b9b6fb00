#include "metrics/server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>

#include "base/strings.h"

namespace ferrolt::metrics {
namespace {

// Scrapers only send headers; anything bigger is not a request we serve.
constexpr size_t kMaxRequestBody = 64 * 1024;

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port" or ":port"; an empty port means any free port.
base::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("address {}: missing ']' in address", address);
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return base::Errorf("address {}: missing port in address", address);
    }
    hp.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Errorf("address {}: missing port in address", address);
    }
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      return base::Errorf("address {}: too many colons in address", address);
    }
    port = address.substr(colon + 1);
  }
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
    if (ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535) {
      return base::Errorf("address {}: invalid port {}", address, base::Quote(port));
    }
  }
  return hp;
}

// A listener that refuses a port another socket is bound to. httplib's
// default also sets SO_REUSEPORT, which would let a second process share the
// port silently instead of failing to listen.
void ReuseAddrOnly(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// httplib reports a failed bind as false; this repeats the attempt to learn why.
base::Error BindError(const HostPort& hp, std::string_view address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(hp.port);
  const int rc = ::getaddrinfo(hp.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Errorf("listen tcp {}: lookup {}: {}", address, hp.host, ::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    ReuseAddrOnly(fd);
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    err = bound ? 0 : errno;
    ::close(fd);
    if (bound) break;
  }
  ::freeaddrinfo(found);
  if (err == 0) return base::Errorf("listen tcp {}: the address could not be bound", address);
  return base::Errorf("listen tcp {}: bind: {}", address,
                      std::error_code(err, std::system_category()).message());
}

}  // namespace

Server::Server(std::unique_ptr<httplib::Server> http, int port)
    : http_(std::move(http)), port_(port) {}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) return;
  // stop() only acts once the serving loop has started, so keep asking until
  // it has taken effect or the loop has ended by itself.
  bool stopped = false;
  while (!finished_.load()) {
    if (!stopped && http_->is_running()) {
      http_->stop();
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

base::Result<std::unique_ptr<Server>> Listen(std::string_view address, HTTPHandler metrics_handler,
                                             std::function<bool()> healthy) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Errorf("metrics listen on {}: {}", address, hp.error());
  // An empty host means every interface, as for any TCP listener.
  if (hp->host.empty()) hp->host = "0.0.0.0";

  auto http = std::make_unique<httplib::Server>();
  const httplib::Server::Handler health =
      [healthy = std::move(healthy)](const httplib::Request& /*req*/, httplib::Response& res) {
        if (!healthy || healthy()) {
          res.status = 200;
          res.set_content("ok", "text/plain; charset=utf-8");
        } else {
          res.status = 503;
          res.set_content("unhealthy", "text/plain; charset=utf-8");
        }
      };
  const httplib::Server::Handler metrics = std::move(metrics_handler);
  // Both routes answer every method httplib routes (GET also serves HEAD).
  for (const auto& [path, handler] :
       {std::pair{"/metrics", metrics}, std::pair{"/healthz", health}}) {
    http->Get(path, handler);
    http->Post(path, handler);
    http->Put(path, handler);
    http->Patch(path, handler);
    http->Delete(path, handler);
    http->Options(path, handler);
  }
  http->set_read_timeout(std::chrono::seconds(5));
  http->set_payload_max_length(kMaxRequestBody);
  http->set_socket_options(ReuseAddrOnly);

  int port = hp->port;
  if (port == 0) {
    port = http->bind_to_any_port(hp->host);
    if (port < 0) return base::Errorf("metrics listen on {}: {}", address, BindError(*hp, address));
  } else if (!http->bind_to_port(hp->host, port)) {
    return base::Errorf("metrics listen on {}: {}", address, BindError(*hp, address));
  }

  std::unique_ptr<Server> server(new Server(std::move(http), port));
  server->thread_ = std::jthread([s = server.get()] {
    // How the serving loop ended is not reported: Shutdown ends it on purpose.
    (void)s->http_->listen_after_bind();
    s->finished_.store(true);
  });
  return server;
}

}  // namespace ferrolt::metrics
