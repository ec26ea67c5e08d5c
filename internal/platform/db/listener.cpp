#include "platform/db/listener.h"

#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/db/connection.h"

namespace platform::db {

bool valid_channel_name(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

namespace {

Status check_channel(std::string_view channel) {
  if (!valid_channel_name(channel)) {
    return fail(ErrorCode::InvalidArgument, "listen: invalid channel name (want [a-z_][a-z0-9_]*)");
  }
  return {};
}

// Only ever called with a name that passed valid_channel_name.
std::string quoted(std::string_view channel) {
  return fmt::format("\"{}\"", channel);
}

}  // namespace

Result<Listener> Listener::create(std::string_view conn_string, const PoolOptions& options) {
  PoolOptions o = options;
  o.statement_cache_capacity = 0;
  o.description_cache_capacity = 0;
  auto s = detail::make_settings(conn_string, o);
  if (!s) return std::unexpected(std::move(s.error()));
  Listener l;
  l.settings_ = std::make_shared<const detail::ConnSettings>(std::move(*s));
  return l;
}

Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

void Listener::close() {
  conn_.reset();
}

int Listener::backend_pid() const {
  return conn_ && !conn_->broken() ? conn_->backend_pid() : 0;
}

Status Listener::ensure_connected(const Context& ctx) {
  if (!settings_) return fail(ErrorCode::InvalidArgument, "listen: listener was moved from");
  if (conn_ && !conn_->broken()) return {};
  conn_.reset();
  auto c = detail::Connection::open(ctx, settings_);
  if (!c) return std::unexpected(std::move(c.error()).wrap("listen"));
  for (const auto& ch : channels_) {
    if (auto r = (*c)->exec_simple(ctx, "LISTEN " + quoted(ch)); !r) {
      return std::unexpected(std::move(r.error()).wrap("listen"));
    }
  }
  if (connected_once_) ++reconnects_;
  connected_once_ = true;
  conn_ = std::move(*c);
  return {};
}

Status Listener::listen(const Context& ctx, std::string_view channel) {
  if (auto st = check_channel(channel); !st) return st;
  if (auto st = ensure_connected(ctx); !st) return st;
  if (std::find(channels_.begin(), channels_.end(), channel) != channels_.end()) return {};
  if (auto r = conn_->exec_simple(ctx, "LISTEN " + quoted(channel)); !r) {
    return std::unexpected(std::move(r.error()).wrap("listen"));
  }
  channels_.emplace_back(channel);
  take_notifications();
  return {};
}

Status Listener::unlisten(const Context& ctx, std::string_view channel) {
  if (auto st = check_channel(channel); !st) return st;
  auto it = std::find(channels_.begin(), channels_.end(), channel);
  if (it == channels_.end()) return {};
  channels_.erase(it);
  if (!conn_ || conn_->broken()) return {};
  if (auto r = conn_->exec_simple(ctx, "UNLISTEN " + quoted(channel)); !r) {
    return std::unexpected(std::move(r.error()).wrap("unlisten"));
  }
  take_notifications();
  return {};
}

void Listener::take_notifications() {
  if (!conn_) return;
  while (PGnotify* n = PQnotifies(conn_->pg())) {
    Notification note{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid};
    PQfreemem(n);
    // Channels unlistened meanwhile may still have queued messages.
    if (std::find(channels_.begin(), channels_.end(), note.channel) != channels_.end()) {
      pending_.push_back(std::move(note));
    }
  }
}

Result<std::optional<Notification>> Listener::wait(const Context& ctx) {
  for (;;) {
    if (!pending_.empty()) {
      Notification n = std::move(pending_.front());
      pending_.pop_front();
      return std::optional<Notification>(std::move(n));
    }
    if (ctx.stop_requested()) return std::unexpected(detail::context_error(ctx, "listen"));
    if (ctx.expired()) return std::optional<Notification>();
    if (auto st = ensure_connected(ctx); !st) return std::unexpected(std::move(st.error()));
    if (!PQconsumeInput(conn_->pg())) {
      conn_->mark_broken();
      continue;
    }
    take_notifications();
    if (!pending_.empty()) continue;
    short revents = 0;
    detail::Wait w = detail::wait_socket(PQsocket(conn_->pg()), POLLIN, ctx, &revents);
    switch (w) {
      case detail::Wait::Deadline:
        return std::optional<Notification>();
      case detail::Wait::Stopped:
        return std::unexpected(detail::context_error(ctx, "listen"));
      case detail::Wait::Failed:
        conn_->mark_broken();
        continue;
      case detail::Wait::Ready:
        if (!PQconsumeInput(conn_->pg())) conn_->mark_broken();
        take_notifications();
        continue;
    }
  }
}

}  // namespace platform::db
