// A test suite whose tests share the demo's SoftHSM token: provisioned before
// the suite's first test, removed after its last.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/proceso.h"

namespace sellomar::prueba {

class ConTokenDeDemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    token_ = new CarpetaTemporal();
    ASSERT_TRUE(ProvisionarToken(token_->ruta()));
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }
  // The token's SoftHSM configuration file.
  static std::string ConfDelToken() { return token_->ruta() + "/softhsm2.conf"; }

 private:
  static inline CarpetaTemporal* token_ = nullptr;
};

}  // namespace sellomar::prueba
