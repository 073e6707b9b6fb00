// Server: the HTTP endpoint of the metrics: /metrics, /healthz, 404 for
// anything else. It serves from its own threads until Shutdown.
//
// Thread-safety: Shutdown may be called from any thread, more than once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "metrics/emitter.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ferrolt::metrics {

using HTTPHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Server final : public Shutdowner {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and returns once the serving threads have ended.
  void Shutdown() override;

  // The port actually bound (useful after listening on port 0).
  int Port() const { return port_; }

 private:
  friend base::Result<std::unique_ptr<Server>> Listen(std::string_view, HTTPHandler,
                                                      std::function<bool()>);
  Server(std::unique_ptr<httplib::Server> http, int port);

  std::unique_ptr<httplib::Server> http_;
  int port_;
  std::mutex mu_;  // serialises Shutdown
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // runs the serving loop
};

// Binds address over TCP and starts serving: "/metrics" by metrics_handler,
// "/healthz" by 200 "ok" (or 503 "unhealthy" when healthy returns false), for
// any method. Fails with "metrics listen on <address>: <cause>".
[[nodiscard]] base::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                           HTTPHandler metrics_handler,
                                                           std::function<bool()> healthy);

}  // namespace ferrolt::metrics
