// The server under hostile or heavy traffic: malformed and oversized
// messages, abrupt disconnects, hundreds of simultaneous connections and
// concurrent drivers. Nothing may crash, hang or leak (ASan/TSan runs).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/mongoc_util.h"
#include "devserver/wire.h"
#include "support/devserver/dev_server.h"

// libmongoc and libbson are not built with ThreadSanitizer: their atomics are
// invisible to it, so the driver pool's own hand-offs between threads show up
// as races inside those libraries. Server code never runs in them, so races
// in the server still surface.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}

namespace ferrolt::devserver {
namespace {

using namespace testutil;

// The initialiser runs before main, so the environment is registered before gtest starts any test.
// Nothing reads the pointer, hence maybe_unused.
[[maybe_unused]] auto* const kEnv = RegisterMongocEnvironment();

// Copies the host's byte order. The wire format is little-endian, so the bytes come out right on
// little-endian hosts.
void PutI32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

std::string OpMsg(std::string_view body_json, int32_t request_id = 1, uint32_t flags = 0) {
  std::string body = FromJson(body_json).value();
  std::string out;
  // Header, flag bits, one section-kind byte and the body: an empty 5-byte document gives 16 + 4 +
  // 1 + 5 = 26. The length covers the whole message, itself included.
  PutI32(out, static_cast<int32_t>(16 + 4 + 1 + body.size()));
  PutI32(out, request_id);
  PutI32(out, 0);
  PutI32(out, kOpMsg);
  PutI32(out, static_cast<int32_t>(flags));
  out.push_back('\0');
  return out + body;
}

// Writes the length exactly as passed, without checking it against the payload, so a test can
// declare a size that disagrees with what it sends.
std::string Raw(int32_t length, int32_t op, std::string_view payload) {
  std::string out;
  PutI32(out, length);
  PutI32(out, 9);
  PutI32(out, 0);
  PutI32(out, op);
  return out + std::string(payload);
}

// A blocking loopback socket with a 10 s receive timeout.
class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The result is stored, not asserted, because gtest's ASSERT macros cannot be used in a
    // constructor. Tests check connected() instead.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; otherwise SIGPIPE would kill the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The reply's body document, or nullopt when the server closed the connection.
  std::optional<std::string> Reply() {
    char h[16];
    if (!Read(h, 16)) return std::nullopt;
    MsgHeader header = ParseHeader(h);
    // A length below 16 would wrap around in the unsigned subtraction below and ask for a huge
    // buffer.
    if (header.length < 16) return std::nullopt;
    std::string payload(static_cast<size_t>(header.length) - 16, '\0');
    if (!Read(payload.data(), payload.size())) return std::nullopt;
    // Skips what precedes the document: in OP_MSG 4 flag bytes and 1 kind byte, in OP_REPLY flags,
    // cursor id, starting position and document count (4 + 8 + 4 + 4 = 20).
    return header.op_code == kOpMsg ? payload.substr(5) : payload.substr(20);
  }
  // True when the peer closed (EOF) rather than sent something or timed out.
  bool Closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // Ends both directions but keeps the descriptor, which the destructor still closes.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Collects exactly n bytes, since TCP may deliver a message in pieces. EOF, an error and the
  // receive timeout all return false; the timeout applies to each recv, not to the total.
  bool Read(char* buf, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

class RobustnessTest : public support::DevServerTest {
 protected:
  // Pings over a new connection, so the outcome does not depend on the state of the socket a test
  // has just abused. A failed ASSERT leaves only this helper; the calling test carries on, though
  // it is marked failed.
  void ExpectAlive() {
    Socket s(server().port());
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.Send(OpMsg(R"({"ping": 1, "$db": "admin"})")));
    auto reply = s.Reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(ToJson(*reply).find(R"("ok" : 1.0)"), std::string::npos);
  }
};

TEST_F(RobustnessTest, MalformedMessagesGetAnErrorOrAClosedConnection) {
  std::string ping = *FromJson(R"({"ping": 1, "$db": "admin"})");
  std::string msg_ok_flags(4, '\0');
  std::string nested = *FromJson(R"({"a": 1})");
  // Each pass wraps the document once more. With the innermost document and the command around it,
  // the message ends up 202 levels deep.
  for (int i = 0; i < 200; ++i) {
    DocBuilder b;
    b.AppendDocument("a", nested);
    nested = b.Finish();
  }
  DocBuilder deep_cmd;
  deep_cmd.AppendInt32("ping", 1);
  deep_cmd.AppendString("$db", "admin");
  deep_cmd.AppendDocument("x", nested);
  std::string deep = msg_ok_flags + std::string(1, '\0') + deep_cmd.Finish();
  std::string bad_bson = msg_ok_flags + std::string(1, '\0') + ping;
  // Skips flags and kind byte (5) and the document's length prefix (4) to reach the first
  // element's type byte. All lengths stay correct, so only the check of the BSON content can
  // object.
  bad_bson[5 + 4] = 0x33;  // element type of "ping"
  std::string oversize_doc = msg_ok_flags + std::string(1, '\0');
  // The document claims 17 MiB while 64 bytes follow. The message header stays truthful: 16 + 5 +
  // 4 + 64 = 89 bytes.
  PutI32(oversize_doc, 17 * 1024 * 1024);
  oversize_doc += std::string(64, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    // True where the server must answer with an ok: 0 document, false where it must drop the
    // connection without a reply.
    bool expect_error_reply;
  };
  // Most lengths are computed from the payload so that a case breaks one thing only. In the
  // overrun case the last 4 bytes are missing from both the message length and the payload, while
  // the document's own prefix still counts them.
  const Case cases[] = {
      {"zero length", Raw(0, kOpMsg, ""), false},
      {"negative length", Raw(-5, kOpMsg, ""), false},
      {"length over the message limit", Raw(kMaxMessageSizeBytes + 1, kOpMsg, ""), false},
      {"header only", Raw(16, kOpMsg, ""), false},
      {"compressed opcode", Raw(16 + 4, kOpCompressed, "abcd"), false},
      {"unknown section kind",
       Raw(static_cast<int32_t>(16 + 5 + ping.size()), kOpMsg, msg_ok_flags + "\x07" + ping),
       false},
      {"document overruns message",
       Raw(static_cast<int32_t>(16 + 5 + ping.size() - 4), kOpMsg,
           msg_ok_flags + std::string(1, '\0') + ping.substr(0, ping.size() - 4)),
       false},
      {"invalid bson element", Raw(static_cast<int32_t>(16 + bad_bson.size()), kOpMsg, bad_bson),
       true},
      {"document over 16MiB declared",
       Raw(static_cast<int32_t>(16 + oversize_doc.size()), kOpMsg, oversize_doc), false},
      {"nesting too deep", Raw(static_cast<int32_t>(16 + deep.size()), kOpMsg, deep), true},
      {"legacy find over OP_QUERY",
       [] {
         // OP_QUERY carries flags, a null-terminated namespace, the number to skip, the number to
         // return and then the query document.
         std::string p;
         PutI32(p, 0);
         p += std::string("db.coll") + '\0';
         PutI32(p, 0);
         PutI32(p, 1);
         p += *FromJson(R"({"x": 1})");
         return Raw(static_cast<int32_t>(16 + p.size()), kOpQuery, p);
       }(),
       true},
      {"find over OP_QUERY $cmd",
       [] {
         std::string p;
         PutI32(p, 0);
         // The $cmd namespace marks the query as a command, unlike the plain collection above. An
         // error reply is still expected, because the command is find.
         p += std::string("db.$cmd") + '\0';
         PutI32(p, 0);
         PutI32(p, -1);
         p += *FromJson(R"({"find": "c"})");
         return Raw(static_cast<int32_t>(16 + p.size()), kOpQuery, p);
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(server().port());
    ASSERT_TRUE(s.connected());
    // The result is ignored: the server may close before it has taken all the bytes, and Reply()
    // decides the case either way.
    s.Send(c.bytes);
    auto reply = s.Reply();
    if (c.expect_error_reply) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_NE(ToJson(*reply).find(R"("ok" : 0.0)"), std::string::npos) << ToJson(*reply);
    } else {
      // The streamed text is evaluated only when the check fails, and then reply holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(reply.has_value()) << ToJson(*reply);
    }
    ExpectAlive();
  }
}

TEST_F(RobustnessTest, MoreToComeGetsNoReply) {
  Socket s(server().port());
  // kMoreToCome tells the server that the sender awaits no answer to this request.
  ASSERT_TRUE(s.Send(OpMsg(R"({"endSessions": [], "$db": "admin"})", 1, kMoreToCome)));
  ASSERT_TRUE(s.Send(OpMsg(R"({"ping": 1, "$db": "admin"})", 2)));
  auto reply = s.Reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(ToJson(*reply).find(R"("ok" : 1.0)"), std::string::npos);
}

TEST_F(RobustnessTest, AbruptDisconnectsMidMessageAndMidWait) {
  {
    Socket s(server().port());
    std::string m = OpMsg(R"({"ping": 1, "$db": "admin"})");
    s.Send(m.substr(0, m.size() / 2));
  }  // closed with half a message sent
  {
    Socket s(server().port());
    // Declares 1,000,000 bytes but sends 23, so the server is still waiting for the rest when the
    // socket closes.
    s.Send(Raw(1000000, kOpMsg, "partial"));
  }
  // A change-stream getMore parked for a long time, then the client vanishes.
  Socket stream(server().port());
  ASSERT_TRUE(stream.Send(OpMsg(
      R"({"aggregate": 1, "pipeline": [{"$changeStream": {}}], "cursor": {}, "$db": "app"})")));
  auto opened = stream.Reply();
  ASSERT_TRUE(opened.has_value());
  auto id = LookupPath(*opened, "cursor.id");
  ASSERT_TRUE(id.has_value());
  // $numberLong carries the 64-bit cursor id through JSON exactly. The collection name goes with
  // the database-wide aggregate: 1 above.
  std::string get_more = R"({"getMore": {"$numberLong": ")" + std::to_string(id->AsInt64Raw()) +
                         R"("}, "collection": "$cmd.aggregate", "maxTimeMS": 60000, "$db": "app"})";
  ASSERT_TRUE(stream.Send(OpMsg(get_more)));
  stream.Shutdown();
  ExpectAlive();
  // Stop must not wait for the 60 s getMore.
  server().Stop();
}

TEST_F(RobustnessTest, ServesThreeHundredSimultaneousConnections) {
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<Socket>(server().port()));
    ASSERT_TRUE(sockets.back()->connected()) << i;
    ASSERT_TRUE(sockets.back()->Send(OpMsg(R"({"hello": 1, "$db": "admin"})", i + 1)));
  }
  // connect can succeed while a connection still waits in the kernel's backlog. A reply proves
  // that the server has accepted it, which the exact count below depends on.
  for (auto& s : sockets) ASSERT_TRUE(s->Reply().has_value());
  EXPECT_EQ(server().OpenConnections(), static_cast<size_t>(kConnections));
  // Every connection works at once, from several threads.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes sockets t, t + 6, t + 12 and so on, 50 each, so no two threads share a
      // socket or insert the same _id.
      for (int i = t; i < kConnections; i += 6) {
        std::string cmd = R"({"insert": "many", "documents": [{"_id": )" + std::to_string(i) +
                          R"(}], "$db": "app"})";
        EXPECT_TRUE(sockets[static_cast<size_t>(i)]->Send(OpMsg(cmd)));
        auto r = sockets[static_cast<size_t>(i)]->Reply();
        EXPECT_TRUE(r.has_value() && ToJson(*r).find(R"("n" : 1)") != std::string::npos);
      }
    });
  }
  // Destroying a jthread joins it, so all inserts have finished before the documents are counted.
  threads.clear();
  EXPECT_EQ(server().Documents("app", "many").size(), static_cast<size_t>(kConnections));
  sockets.clear();
  ExpectAlive();
}

TEST_F(RobustnessTest, ConcurrentDriversReadWriteAndWatch) {
  // The appended "&" requires the URI to have a query string already. Popping from an exhausted
  // pool blocks, and 32 leaves ample room for the five clients used here.
  mongoc_uri_t* u = mongoc_uri_new((server().ReplicaSetURI() + "&maxPoolSize=32").c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(u);
  constexpr int kWriters = 4, kDocsPerWriter = 200;
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::atomic<bool> opened{false};
  std::jthread watcher([&] {
    // A mongoc client must not be used by two threads at once, so each thread pops its own.
    mongoc_client_t* c = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "app", "conc");
    BsonPtr opts = Doc(R"({"maxAwaitTimeMS": 20})");
    StreamPtr stream(mongoc_collection_watch(coll, Doc("{}").get(), opts.get()));
    // Set once the stream exists, because the main thread holds the writers back until then;
    // earlier inserts could be missed. It is set even if opening failed, and the loop below then
    // reports the error.
    opened = true;
    const bson_t* ev;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs until the writers are done and all 800 events have arrived. The 60 s limit turns a lost
    // event into a failed count instead of a hang.
    while ((!done.load() || seen.load() < kWriters * kDocsPerWriter) &&
           std::chrono::steady_clock::now() < give_up) {
      while (mongoc_change_stream_next(stream.get(), &ev)) seen.fetch_add(1);
      bson_error_t err;
      // next() returns false both when no event came in time and when the stream failed; this call
      // tells the two apart.
      if (mongoc_change_stream_error_document(stream.get(), &err, nullptr)) {
        ADD_FAILURE() << err.message;
        break;
      }
      if (done.load() && seen.load() >= kWriters * kDocsPerWriter) break;
    }
    // The stream and the collection use the client, so both go before it returns to the pool,
    // where another thread could pop it.
    stream.reset();
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, c);
  });
  while (!opened.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      mongoc_client_t* c = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll = mongoc_client_get_collection(c, "app", "conc");
      for (int i = 0; i < kDocsPerWriter; ++i) {
        // Gives each writer its own range: writer 2 at i = 5 inserts 405. The ids run from 0 to
        // 799 without duplicates.
        int id = w * kDocsPerWriter + i;
        bson_error_t err;
        EXPECT_TRUE(mongoc_collection_insert_one(
            coll, Doc("{\"_id\": " + std::to_string(id) + "}").get(), nullptr, nullptr, &err))
            << err.message;
        if (i % 20 == 0) {
          CursorPtr cur(mongoc_collection_find_with_opts(coll, Doc("{}").get(), nullptr, nullptr));
          Drain(cur.get());
        }
      }
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, c);
    });
  }
  // Joins the writers, so done is set only after the last insert.
  writers.clear();
  done = true;
  watcher.join();
  // Equality also catches events delivered twice. The watcher has been joined by now, so its
  // client is back before the pool is destroyed.
  EXPECT_EQ(seen.load(), kWriters * kDocsPerWriter);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(u);
}

}  // namespace
}  // namespace ferrolt::devserver
