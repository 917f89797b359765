// For the tests of Qt views: one application for the whole test binary, on
// the offscreen platform. Include it in one test file of a binary.
#ifndef PARVEL_APP_SHELL_QT_QT_TEST_ENVIRONMENT_H_
#define PARVEL_APP_SHELL_QT_QT_TEST_ENVIRONMENT_H_

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

namespace parvel::app::shell::qt {

class QtTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "view_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] inline ::testing::Environment* const kQtTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

}  // namespace parvel::app::shell::qt

#endif  // PARVEL_APP_SHELL_QT_QT_TEST_ENVIRONMENT_H_
