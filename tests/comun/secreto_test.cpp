#include <gtest/gtest.h>

#include <string>

#include "comun/secreto.h"

namespace sellomar {
namespace {

TEST(Secreto, BorrarLimpiaTodoElBuffer) {
  Secreto s("123456");
  const char* datos = s.ver().data();
  s.Borrar();
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(datos[i], '\0') << i;
}

TEST(Secreto, MoverNoDejaCopiasEnElOrigen) {
  for (const std::string& pin : {std::string("1234"), std::string(40, '7')}) {
    Secreto origen(pin);
    const char* datos = origen.ver().data();
    Secreto destino(std::move(origen));
    EXPECT_EQ(destino.ver(), pin);
    EXPECT_TRUE(origen.ver().empty());
    // The source's buffer (inline or not) no longer holds the secret.
    if (origen.ver().data() == datos) {
      for (size_t i = 0; i < pin.size(); ++i) EXPECT_EQ(datos[i], '\0') << i;
    }
    Secreto otro;
    otro = std::move(destino);
    EXPECT_EQ(otro.ver(), pin);
    EXPECT_TRUE(destino.empty());
  }
}

}  // namespace
}  // namespace sellomar
