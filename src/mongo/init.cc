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
  const log::Logger logger = log::Default();
  if (!logger.Enabled(ours)) return;
  logger.Log(ours, "mongo driver message",
             {{"domain", std::string_view(domain != nullptr ? domain : "")},
              {"detail", std::string_view(message != nullptr ? message : "")}});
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
