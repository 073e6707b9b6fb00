#include "support/e2e/run_output.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "devserver/mongoc_util.h"

namespace ferrolt::testing {

using Json = nlohmann::json;

std::vector<Json> LogRecords(const std::string& err) {
  std::vector<Json> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    const bool torn_last_line = lines.eof() && !err.ends_with('\n');
    if (j.is_discarded()) {
      EXPECT_TRUE(torn_last_line) << "a log line that is not JSON: " << line;
      continue;
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> LogRecords(const std::string& err, std::string_view msg) {
  std::vector<Json> out;
  for (Json& r : LogRecords(err)) {
    if (r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

std::string LastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  const size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end - from);
}

Json ToJson(const std::string& bson) {
  bson_t doc;
  if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(bson.data()), bson.size())) {
    ADD_FAILURE() << "not a BSON document";
    return Json("<not a BSON document>");
  }
  return Json::parse(devserver::testutil::Json(&doc));
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// The first port of the range the kernel hands out to outgoing connections
// and to listeners on port 0.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 12000) return 32768;
  return low;
}

// Whether a listener could bind port on loopback now.
bool Bindable(int port, sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && port == 0) {
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Below the ephemeral range: a port from it, once closed here, can be handed
// to another process's connection or port-0 listener before the program
// under test binds it ("Address already in use"), which many tests running
// side by side made happen.
int FreePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  const int low = EphemeralLow();
  sockaddr_in addr{};
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 0;
    {
      std::lock_guard lk(mu);
      port = std::uniform_int_distribution<int>(10000, low - 1)(rng);
    }
    if (Bindable(port, addr)) return port;
  }
  EXPECT_TRUE(Bindable(0, addr));
  return ntohs(addr.sin_port);
}

}  // namespace ferrolt::testing
