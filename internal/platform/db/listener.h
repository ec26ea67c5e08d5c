// LISTEN on a dedicated connection, reconnecting (and listening again) after it breaks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/options.h"
#include "platform/error.h"

namespace platform::db {

namespace detail {
class Connection;
struct ConnSettings;
}  // namespace detail

struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;
};

// Channel names are identifiers of the form [a-z_][a-z0-9_]*, at most 63 characters.
bool valid_channel_name(std::string_view channel);

class Listener {
 public:
  // Connects lazily, at the first listen or wait. From the options it uses application_name,
  // search_path, connect_timeout and the after-connect hook is not run.
  static Result<Listener> create(std::string_view conn_string, const PoolOptions& options = {});

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  Status listen(const Context& ctx, std::string_view channel);
  Status unlisten(const Context& ctx, std::string_view channel);

  // The next notification; nullopt when the deadline passes first; Canceled when the stop token
  // fires. A broken connection is replaced (and every channel listened to again) within the same
  // call: notifications sent while it was down are lost, which reconnects() lets a caller notice.
  Result<std::optional<Notification>> wait(const Context& ctx);

  int backend_pid() const;  // 0 while not connected
  int64_t reconnects() const { return reconnects_; }
  void close();

 private:
  Listener() = default;
  Status ensure_connected(const Context& ctx);
  void take_notifications();

  std::shared_ptr<const detail::ConnSettings> settings_;
  std::unique_ptr<detail::Connection> conn_;
  std::vector<std::string> channels_;
  std::deque<Notification> pending_;
  int64_t reconnects_ = 0;
  bool connected_once_ = false;
};

}  // namespace platform::db
