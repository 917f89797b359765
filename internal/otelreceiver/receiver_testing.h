// A receiver for the tests, built the way the service builds it (the
// secure-store verifier and the privacy filter) over the sinks a test
// gives, serving 127.0.0.1 on a port of the system's choosing from a thread
// of its own until Stop or destruction.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_RECEIVER_TESTING_H_
#define PARVEL_INTERNAL_OTELRECEIVER_RECEIVER_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "internal/otelreceiver/credentials.h"
#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/receiver.h"
#include "internal/platform/secure_store.h"

namespace parvel::otelreceiver::testing {

class ServingReceiver {
 public:
  ServingReceiver(std::shared_ptr<platform::SecureStore> store, std::shared_ptr<RawSink> sink,
                  std::shared_ptr<PromptSink> prompts = nullptr) {
    auto listener = httpserver::Listener::ListenTCP4("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().Text();
    if (!listener) return;
    port_ = listener->Port();
    Config config;
    config.prompt_sink = std::move(prompts);
    config.listener = std::move(*listener);
    config.verifier = NewSecureTokenVerifier(std::move(store));
    config.privacy_filter = std::make_shared<OTLPPrivacyFilter>();
    config.raw_sink = std::move(sink);
    receiver_ = New(std::move(config));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_ = std::jthread([this, ctx = ctx] { EXPECT_TRUE(receiver_->Serve(ctx)); });
  }
  ~ServingReceiver() { Stop(); }
  ServingReceiver(const ServingReceiver&) = delete;
  ServingReceiver& operator=(const ServingReceiver&) = delete;

  uint16_t port() const { return port_; }
  Receiver& receiver() { return *receiver_; }

  // Ends serving; Serve's own check: it returns success.
  void Stop() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    cancel_ = nullptr;
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Receiver> receiver_;
  base::CancelFunc cancel_;
  std::jthread serving_;
};

}  // namespace parvel::otelreceiver::testing

#endif  // PARVEL_INTERNAL_OTELRECEIVER_RECEIVER_TESTING_H_
