#pragma once
// An HTTP client whose transfers hang until the test lets them go, whatever their stop token says,
// as a transfer stuck in a write to a disk that does not answer. Once let go, a transfer still uses
// the client's own state and then fails as a broken connection, so a client freed under it shows
// under the address sanitizer.
#include <memory>
#include <stop_token>
#include <string>

#include <asio/thread_pool.hpp>

#include "support/gate.hpp"
#include "user/http/http_client.hpp"

namespace launcher::testing {

struct StuckTransfers {
  Gate entered;  // opened by the first transfer that starts
  Gate release;  // the test opens it to let every transfer go on
};

class StuckHttpClient final : public http::HttpClient {
 public:
  StuckHttpClient(asio::thread_pool& pool, std::shared_ptr<StuckTransfers> transfers)
      : HttpClient(pool.get_executor()), transfers_(std::move(transfers)) {}

  http::HttpResult<http::Response> fetch_blocking(const http::Request& request, std::stop_token) override {
    hang();
    return broken(request);
  }
  http::HttpResult<http::ResponseHead> stream_blocking(const http::Request& request, const http::StreamHandlers&,
                                                       std::stop_token) override {
    hang();
    return broken(request);
  }
  const http::ClientOptions& options() const override { return options_; }
  size_t idle_handles() const override { return 0; }

 private:
  void hang() const {
    transfers_->entered.open();
    transfers_->release.wait();
  }
  http::HttpError broken(const http::Request& request) const {
    http::HttpError error;
    error.kind = http::ErrorKind::ConnectionReset;
    error.message = reset_text_;
    error.url = request.url;
    return error;
  }

  std::shared_ptr<StuckTransfers> transfers_;
  http::ClientOptions options_;
  std::string reset_text_ = "connection reset while the disk hung";
};

}  // namespace launcher::testing
