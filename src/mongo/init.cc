#include "mongo/init.h"

#include <mongoc/mongoc.h>

#include <string_view>

#include "log/logger.h"

namespace ferrolt::mongo {
namespace {

void RouteLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  log::Level ours = log::Level::Debug;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      ours = log::Level::Error;
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      ours = log::Level::Warn;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      ours = log::Level::Info;
      break;
    case MONGOC_LOG_LEVEL_DEBUG:
    case MONGOC_LOG_LEVEL_TRACE:
      return;  // trace and debug output is only for libmongoc's own developers
  }
  const std::string_view text(message != nullptr ? message : "");
  // A pool that closes asks its servers to end the sessions it cached; when
  // the topology is already gone it warns that it could not. Sessions end
  // on the server by themselves, so the warning means nothing to an
  // operator; it stays available at debug level.
  if (text.starts_with("Couldn't send \"endSessions\"")) ours = log::Level::Debug;
  const log::Logger logger = log::Default();
  if (!logger.Enabled(ours)) return;
  logger.Log(ours, "mongo driver message",
             {{"domain", std::string_view(domain != nullptr ? domain : "")}, {"detail", text}});
}

struct Library {
  Library() {
    mongoc_log_set_handler(RouteLog, nullptr);
    mongoc_init();
  }
  ~Library() { mongoc_cleanup(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

}  // namespace

void Init() { static const Library library; }

}  // namespace ferrolt::mongo
