// POST /batch: up to 100 block and nonce operations in one request, each run
// through the handler that serves its single route, its answer caught in memory
// and returned as one batchResult per operation, in order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::frame {

inline constexpr std::size_t kBatchDispatchMaxOperations = 100;

// The in-memory answer of one operation. Unlike a server writer every status
// replaces the one before (the last wins); its headers never reach the client.
class batchDispatchRecorder : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& headers() override { return header_; }
  void write_header(int status) override {
    status_ = status;
    wrote_ = true;
  }
  std::size_t write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    wrote_ = true;
    body_.append(data);
    return data.size();
  }
  int status() const override { return status_; }
  bool wrote_header() const override { return wrote_; }

  const std::string& body() const { return body_; }

 private:
  platform::http::Headers header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

// One item of "operations", parsed.
struct batchDispatchOperation {
  std::size_t Index = 0;
  platform::json::Json ID;  // the item's "id" when present (null included), else the index as text
  std::string Method;       // trimmed, leading and trailing "/" removed
  platform::json::Json Params;
  bool OK = false;
  std::string Error;
};

batchDispatchOperation parseBatchDispatchOperation(std::size_t index, const platform::json::Json& item);

// Runs one operation's handler with a fresh recorder; the request is the outer
// one, the start the moment the operation begins. Status 200..399 is success.
batchResult executeBatchDispatchOperation(App& app, platform::http::Request& req, platform::json::Json id,
                                          std::string_view method, const platform::json::Json& params);

// The recorded answer as a dictionary with every number kept as its exact text;
// an empty dictionary when the bytes are not a JSON object.
platform::json::Json decodeBatchDispatchPayload(std::string_view bytes);

// The error text of a failed operation's answer.
std::string batchDispatchErrorText(const platform::json::Json& answer);

// The route handler of POST /batch.
void handleBatchDispatch(App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                         const platform::json::Json& payload, Instant start);

// Registers POST /batch in the handler table.
void registerBatchDispatch(HandlerTable& table);

}  // namespace meshd::frame
