// A test fixture with an agent host double on a fresh socket and a client of
// it, for the tests of the operations built on the agent host protocol.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/tolvar/tolvar.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {

// A fault that refuses `times` requests (-1: until cleared) with message.
inline TolvarFault Refusal(std::string message, int times = -1) {
  TolvarFault f;
  f.refuse = std::move(message);
  f.times = times;
  return f;
}

class TolvarHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = TolvarDouble::Start(dir_.Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    client_ = std::make_unique<tolvar::Client>(host_->address());
    client_->Timeout = std::chrono::seconds(2);
  }

  // A fresh agent host and client, for table cases that each need one.
  void Restart() {
    client_.reset();
    host_.reset();  // first: it removes its socket file when it stops
    TolvarHostTest::SetUp();
  }

  TempDir dir_;
  std::unique_ptr<TolvarDouble> host_;
  std::unique_ptr<tolvar::Client> client_;
  Context ctx_ = Context::Background();
};

}  // namespace velmora::testing
