// Concurrent misses of one key share one load.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace meshd::frame {

template <class K, class V>
class SingleFlight {
 public:
  // Runs fn for the first asker of a key; askers that arrive while it runs wait
  // and get the same value. The next asker after it finished runs fn again.
  V run(const K& key, const std::function<V()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        leader = true;
      } else {
        call = it->second;
      }
    }
    if (!leader) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->done; });
      if (call->value) return *call->value;
      lock.unlock();
      // The leader failed without a value: load again.
      return run(key, fn);
    }
    std::optional<V> result;
    try {
      result.emplace(fn());
    } catch (...) {
      finish(key, call, std::nullopt);
      throw;
    }
    finish(key, call, result);
    return *result;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<V> value;
    bool done = false;
  };

  void finish(const K& key, const std::shared_ptr<Call>& call, const std::optional<V>& value) {
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call->mu);
      call->value = value;
      call->done = true;
    }
    call->cv.notify_all();
  }

  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace meshd::frame
